#pragma once

namespace brenvik_tools_fs {

// How a file tool treats symbolic links in the path it is handed. A caller
// that resolved the path to its canonical form (the working-folder tools)
// refuses them, so a link swapped in since cannot lead the tool elsewhere.
enum class Links { kFollowed, kRefused };

}  // namespace brenvik_tools_fs
