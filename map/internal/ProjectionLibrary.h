#pragma once
// The projection library, loaded from its shared object the first time a
// projection other than the spherical Mercator is made: the built-in sphere
// needs none of it, and loading it (with the libraries it brings) is a large
// share of a program's start. Not part of the map engine's interface.

#include <string>

namespace map_detail {

/// Whether the shared object `file` loads and has every entry point the
/// projections use; when not, `why` (if given) says which and why. A loaded
/// object stays loaded.
bool projectionLibraryLoads(const char* file, std::string* why);

/// Whether the installed projection library is in the process now.
bool projectionLibraryIsLoaded();

/// The file the library is loaded from (the installed one unless told
/// otherwise); it counts only until the first projection that needs the
/// library is made.
void setProjectionLibraryFile(const char* file);

}  // namespace map_detail
