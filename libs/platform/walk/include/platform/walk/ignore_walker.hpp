#pragma once
// A depth-first walk that honours ignore files the way ripgrep does, and
// never follows a symbolic link (each folder is opened relative to its
// parent with O_NOFOLLOW).
//
// Rules consulted for an entry, nearest folder first:
// - `.ignore` files of the walked folders and of the root's parent folders;
// - inside a git repository only (some folder on the way, or above the root,
//   holds `.git`): `.gitignore` files and `.git/info/exclude`, from the
//   entry's folder up to and including the nearest folder holding `.git`;
// - then, inside a repository, the global excludes file: `core.excludesFile`
//   from `<home>/.gitconfig`, else from `<xdg>/git/config` (or
//   `<home>/.config/git/config` when no XDG folder is given); else
//   `<xdg>/git/ignore` (or `<home>/.config/git/ignore`). A repository's own
//   config is never read.
// Within one file the last matching line wins ("!" re-includes); a match in
// a `.ignore` file beats one in a `.gitignore`, which beats the exclude file,
// which beats the global file. An ignored folder is not entered, so nothing
// below it can be re-included. Hidden entries (names beginning with ".") are
// skipped unless asked for or re-included by a rule.
//
// Home and XDG folders are inputs (`IgnoreOptions`), read from the
// environment only by `IgnoreOptions::from_environment`.
//
// Blocking; one walker is used by one thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/walk/walker.hpp"

namespace platform::walk {

struct IgnoreOptions {
  // Yield hidden entries too.
  bool hidden = false;
  // Each folder's entries in byte order of their names (else as the file
  // system lists them).
  bool sorted = false;
  // The user's home folder; empty for none.
  std::filesystem::path home;
  // $XDG_CONFIG_HOME; nothing when it is unset.
  std::optional<std::filesystem::path> xdg_config_home;
  // Whether the root may be reached through symbolic links. Off for a root
  // the caller has already resolved to its canonical path: a link swapped in
  // since then makes the walk end with ELOOP instead of leading elsewhere.
  bool root_through_links = true;

  // `home` from $HOME and `xdg_config_home` from $XDG_CONFIG_HOME (an empty
  // value counts as unset); the flags off.
  static IgnoreOptions from_environment();
};

// The global git excludes file for these folders, as described above, or
// nothing when no such file is named (the file need not exist).
std::optional<std::filesystem::path> global_excludes_file(const std::filesystem::path& home,
                                                          const std::optional<std::filesystem::path>& xdg_config_home);

class IgnoreWalker {
 public:
  // A walk below `root`. A root that is a regular file (or a link to one)
  // yields just that file, with an empty `relative` and `path` = `root`.
  IgnoreWalker(std::filesystem::path root, IgnoreOptions options);
  ~IgnoreWalker();
  IgnoreWalker(IgnoreWalker&&) noexcept;
  IgnoreWalker& operator=(IgnoreWalker&&) noexcept;

  // The next entry that is not ignored, an error met on the way (the walk
  // goes on after it), or nothing at the end.
  std::optional<tl::expected<Entry, WalkError>> next();

  // Right after `next` gave a folder: do not walk below it.
  void skip_folder();

  // The open folder holding the entry `next` gave last, so that the caller
  // can open it by name (`openat`) without resolving its path again; -1 for
  // a root that is a file. Owned by the walker; valid until `next` is called.
  int folder_descriptor() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::walk
