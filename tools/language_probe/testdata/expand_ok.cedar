// Each library macro, and a policy definition.
def cedar is_admin(?p) { ?p.role == "admin" };

permit(principal, action, resource) when { is_admin(principal) };

permit(principal, action, resource) when {
    temporal {
        (count_within(1h, A::"a"::request{})) >= 2 &&
        (sum_within(amount, 1d, A::"a"::request{ amount: amount })) > 100 &&
        (count_distinct_within(k, 10m, A::"a"::request{ session: k })) >= 3 &&
        bind(n, count_within(1h, A::"a"::request{}), n > 2)
    }
};
