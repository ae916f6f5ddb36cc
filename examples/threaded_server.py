"""A threaded web server that rate-limits its users with one authorizer.

A NativeAuthorizer belongs to the thread that created it, and it keeps the
history of the requests it has decided. A threaded server runs each request on
a thread of its own, so an authorizer made per thread sees only its own
thread's requests: the history never fills and the rate limit never denies.

The pattern that works: one thread owns the authorizer, and the request
threads hand it their requests through a queue and wait for the answer. A
ThreadPoolExecutor with a single worker is exactly that: one thread and a
queue of calls. Nothing is lost by it: every call of the module holds the
interpreter lock, so calls never ran in parallel anyway.

The server answers GET /view?user=alice with the decision. Both servers below
get six requests from alice in a row under the rate limit of rate_limit.py:
more than three views within one minute are denied.

Run with the module installed (pip install .) or built and on PYTHONPATH
(scripts/example does that).
"""

import concurrent.futures
import http.server
import threading
import urllib.error
import urllib.parse
import urllib.request

import _kestrum_native as kestrum

# The rate limit of the main-job example: more than three views within one
# minute are denied.
from rate_limit import POLICY, POLICY_SCHEMA


class SharedAuthorizer:
    """A NativeAuthorizer that any thread may ask: its one worker thread
    creates it, decides every request and drops it on close()."""

    def __init__(self, policy, policy_schema, event_schema=None):
        self._worker = concurrent.futures.ThreadPoolExecutor(max_workers=1)
        self._owned = {}
        # A compile error is raised here, in the caller's thread.
        self._call(self._open, policy, policy_schema, event_schema)

    def _open(self, *sources):
        self._owned["authorizer"] = kestrum.NativeAuthorizer(*sources)

    def _call(self, function, *args):
        return self._worker.submit(function, *args).result()

    def authorize_request(self, action, principal, resource, input_json):
        return self._call(lambda: self._owned["authorizer"].authorize_request(
            action, principal, resource, input_json))

    def close(self):
        # Dropped on the thread that made it, so its memory is freed.
        self._call(self._owned.clear)
        self._worker.shutdown()


class PerThreadAuthorizers:
    """The pattern that does not work: an authorizer for each request thread."""

    def __init__(self, policy, policy_schema):
        self._sources = (policy, policy_schema)
        self._local = threading.local()

    def authorize_request(self, *request):
        if not hasattr(self._local, "authorizer"):
            self._local.authorizer = kestrum.NativeAuthorizer(*self._sources)
        return self._local.authorizer.authorize_request(*request)

    def close(self):
        pass  # each thread's authorizer goes with its thread


def serve(authorizer):
    """Starts a server, one thread per request, that asks `authorizer`."""

    class ViewHandler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
            user = query["user"][0]
            decision = authorizer.authorize_request(
                "Action::view", f'User::"{user}"', 'Document::"plan"', "{}")
            self.send_response(200 if decision == "Allow" else 403)
            self.end_headers()
            self.wfile.write(decision.encode())

        def log_message(self, *args):
            pass  # keep the example's output to the decisions

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ViewHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def six_views(server):
    url = f"http://127.0.0.1:{server.server_address[1]}/view?user=alice"
    decisions = []
    for _ in range(6):
        try:
            with urllib.request.urlopen(url) as answer:
                decisions.append(answer.read().decode())
        except urllib.error.HTTPError as refused:
            decisions.append(refused.read().decode())
    return decisions


def main():
    for title, authorizer in [
            ("one authorizer per request thread", PerThreadAuthorizers(POLICY, POLICY_SCHEMA)),
            ("one authorizer, owned by one thread", SharedAuthorizer(POLICY, POLICY_SCHEMA))]:
        server = serve(authorizer)
        try:
            print(f"{title}: {' '.join(six_views(server))}")
        finally:
            server.shutdown()
            server.server_close()
            authorizer.close()


if __name__ == "__main__":
    main()
