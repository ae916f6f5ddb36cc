
permit(principal in UserGroup::"admins", action == Action::"view", resource in Account::"acct")
when { context.authenticated && context.confidence_score.greaterThan(decimal("0.5")) };
forbid(principal, action, resource is Photo)
when { resource.private || resource.owner != principal }
unless { context.source_ip.isInRange(ip("10.0.0.0/8")) };
permit(principal is User, action in [Action::"edit", Action::"view"], resource)
when { principal.age >= 18 && principal has tags && principal.tags.contains("x") }
unless { resource is Photo && resource.hasTag("color") && resource.getTag("color") like "r*" };
