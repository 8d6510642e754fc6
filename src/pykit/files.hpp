// files.hpp - checks on a path made before anything opens it.
#pragma once
#include "pykit.hpp"

#include <cerrno>

namespace pykit {

// The path must name a regular file (symbolic links followed), checked with `stat`
// rather than by opening it: opening a named pipe waits for a writer that may never
// come, and a device may never end.  A missing path raises stat's own error
// (FileNotFoundError); a directory the IsADirectoryError that opening it would
// raise; any other kind OSError "Not a regular file: '<path>'".  `os` is the
// module's os, read at call time by the caller.
inline void require_regular_file(py::handle os, py::handle path) {
    py::object st_mode = os.attr("stat")(path).attr("st_mode");
    long mode = PyLong_AsLong(st_mode.ptr());
    if (mode == -1 && PyErr_Occurred()) throw py::error_already_set();
    const long file_type = mode & 0170000;  // S_IFMT, the same on every platform Python runs on
    if (file_type == 0100000) return;       // S_IFREG
    py::object name = os.attr("fspath")(path);
    if (file_type == 0040000) {  // S_IFDIR
        errno = EISDIR;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
        throw py::error_already_set();
    }
    raise_with(PyExc_OSError, py::str("Not a regular file: {!r}").format(name));
}

}  // namespace pykit
