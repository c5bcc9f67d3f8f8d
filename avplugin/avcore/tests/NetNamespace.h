#pragma once

#include <functional>
#include <optional>
#include <string>

namespace avcore_test {

// Runs `body` in a child process inside a fresh network namespace after running the shell
// commands `setup` there. Returns what `body` returned, or nothing when the child could not do
// its work within the deadline. Needs root.
std::optional<std::string> RunInNetNamespace(const std::string& setup,
                                             const std::function<std::string()>& body);

bool CanMakeNetNamespaces();

// The "src" of `ip route get <address>`, empty when there is none.
std::string IpRouteSource(const std::string& address);

}  // namespace avcore_test
