permit(principal, action, resource) when { temporal { count_within(1h, A::"a"::request{}) } };
