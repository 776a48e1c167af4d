#pragma once
// Removing a run's scratch directory. After the run the upper directory holds
// whatever the build made (files of the mapped ids, directories without
// write permission, overlay whiteouts) and the work directory holds the
// overlay's own entries. The walk never follows a symbolic link and never
// crosses into another mount: it works through directory handles opened
// with O_NOFOLLOW, checks each entry's mount id, and keeps only one
// directory open at a time however deep the tree is.

#include <string>

#include "support/error.hpp"

namespace vsb::run {

// Removes everything inside the directory `path`, keeping the directory.
Status remove_contents(const std::string& path);

// Removes the directory `path` and everything inside it.
Status remove_tree(const std::string& path);

}  // namespace vsb::run
