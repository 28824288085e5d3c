// Large disk images that take seconds to make: made once, kept in the build
// directory for every later test and run, and copied before a test writes.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// The path of the image called name in the build directory's test-images
// folder, made by make(path) when it is missing or was made from another
// recipe than key (describe in key everything make does). Concurrent test
// processes wait for one another; a failed make leaves no image behind.
// The image is shared: a test that writes must work on a copy.
std::string cached_image(const std::string& name, const std::string& key,
                         const std::function<void(const std::string& path)>& make);

// Copies an image file, keeping its holes holes.
void copy_sparse(const std::string& from, const std::string& to);

}  // namespace testsupport
