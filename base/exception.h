// The program's single exception type: thrown only when the system cannot go
// on (a second environment, a node of neither kind, a failed list allocation
// while building a score), and caught only by the entry point.
#pragma once

namespace Zindo_Pelkwin {
class exception {};
}  // namespace Zindo_Pelkwin
