"""The type stub shipped beside the module matches the module itself."""

import ast
import inspect
import pathlib

import _kestrum_native as native

MODULE_DIR = pathlib.Path(native.__file__).parent
# Beside the module, and again as the stub-only package that mypy reads.
STUB_PATHS = [MODULE_DIR / "_kestrum_native.pyi", MODULE_DIR / "_kestrum_native-stubs" / "__init__.pyi"]


def stub_tree():
    return ast.parse(STUB_PATHS[0].read_text(encoding="utf-8"))


def stub_signature(function, drop_first=False):
    """The signature text of a stub function as inspect prints it, without annotations."""
    args = function.args
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg)
    names = [a.arg for a in args.args][1 if drop_first else 0:]
    defaults = [None] * (len(args.args) - len(args.defaults)) + args.defaults
    defaults = defaults[1 if drop_first else 0:]
    parts = [name if default is None else f"{name}={ast.unparse(default)}"
             for name, default in zip(names, defaults)]
    return "(" + ", ".join(parts) + ")"


def test_stub_files_sit_beside_the_module():
    texts = [path.read_text(encoding="utf-8") for path in STUB_PATHS]
    assert texts[0] == texts[1]


def test_stub_all_matches_the_module():
    assigned = [node for node in stub_tree().body
                if isinstance(node, ast.Assign) and node.targets[0].id == "__all__"]
    assert ast.literal_eval(assigned[0].value) == native.__all__


def test_stub_functions_match_the_module_signatures():
    functions = {node.name: node for node in stub_tree().body if isinstance(node, ast.FunctionDef)}
    assert sorted(functions) == sorted(name for name in native.__all__
                                       if name not in ("NativeAuthorizer", "InternalStop"))
    for name, node in functions.items():
        assert stub_signature(node) == str(inspect.signature(getattr(native, name))), name


def test_stub_class_matches_native_authorizer(make_authorizer):
    (cls,) = [node for node in stub_tree().body
              if isinstance(node, ast.ClassDef) and node.name == "NativeAuthorizer"]
    methods = {node.name: node for node in cls.body if isinstance(node, ast.FunctionDef)}
    assert sorted(methods) == ["__new__", "authorize_request"]
    assert stub_signature(methods["__new__"], drop_first=True) == \
        str(inspect.signature(native.NativeAuthorizer))
    assert stub_signature(methods["authorize_request"], drop_first=True) == \
        str(inspect.signature(make_authorizer().authorize_request))



def test_stub_internal_stop_is_a_base_exception():
    (cls,) = [node for node in stub_tree().body
              if isinstance(node, ast.ClassDef) and node.name == "InternalStop"]
    assert [ast.unparse(base) for base in cls.bases] == ["BaseException"]


def test_stub_docs_are_the_module_docs():
    # Editors show the stub's docs; they must say what help() says.
    tree = stub_tree()
    nodes = {node.name: node for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    methods = {node.name: node for node in nodes["NativeAuthorizer"].body if isinstance(node, ast.FunctionDef)}
    pairs = [(nodes[name], getattr(native, name)) for name in native.__all__]
    pairs.append((methods["authorize_request"], native.NativeAuthorizer.authorize_request))
    for node, obj in pairs:
        assert ast.get_docstring(node) == inspect.cleandoc(obj.__doc__), node.name
