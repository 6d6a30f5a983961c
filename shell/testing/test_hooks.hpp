#pragma once
// What only the test build of qzv-shell has: the child's end in the trace, and
// a snapshot of every web view after its page loaded (QZV_SHELL_SNAPSHOT_DIR).
#include <optional>

#include "fake_window_host.hpp"
#include "gtk_window_host.hpp"
#include "server_child.hpp"

namespace qzv::shell {

void note_child_end(FakeWindowHost& host, const std::optional<ChildEnd>& end);
void install_test_hooks(GtkWindowHost& host);

}  // namespace qzv::shell
