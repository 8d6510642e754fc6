// files.hpp - checks on a path made before anything opens it.
#pragma once
#include "pykit.hpp"

#include <string>

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pykit {

// Refuses only what opening or reading can block on or never finish: a named pipe
// (opening waits for a writer), a socket, a character device (/dev/zero never
// ends), symbolic links followed.  Everything else passes untouched, to be opened
// by the caller with its own errors: a regular file, a directory, a block device,
// and a path that stat cannot reach (missing, no permission, bad name).  The
// refusal is OSError "Refusing to read <kind>: '<path>'".  `os` is the module's
// os, read at call time by the caller.
inline void refuse_unending_file(py::handle os, py::handle path) {
    py::object st_mode;
    try {
        st_mode = os.attr("stat")(path).attr("st_mode");
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) return;  // opening it gives its own answer
        throw;
    }
    long mode = PyLong_AsLong(st_mode.ptr());
    if (mode == -1 && PyErr_Occurred()) throw py::error_already_set();
    const char *kind = nullptr;
    switch (mode & 0170000) {  // S_IFMT, the same on every platform Python runs on
    case 0010000: kind = "a named pipe"; break;        // S_IFIFO
    case 0140000: kind = "a socket"; break;            // S_IFSOCK
    case 0020000: kind = "a character device"; break;  // S_IFCHR
    default: return;
    }
    py::object name = os.attr("fspath")(path);
    raise_with(PyExc_OSError, py::str("Refusing to read {}: {!r}").format(kind, name));
}

// True when the folder takes new entries but lets none be removed or renamed over
// (append-only), or takes none at all (immutable): a file made there to be renamed
// over another could never be removed again.  `folder` is a path or an open
// descriptor of the folder (O_PATH too).  The flags are read with statx, which
// needs no permission on the folder itself (one its user may write but not list
// is judged too); where the file system does not report them there, with
// FS_IOC_GETFLAGS, which needs read permission.  False where they cannot be read
// (another system, a file system without them, no such folder).  `os` as above.
inline bool folder_keeps_entries(py::handle os, py::handle folder) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    int at = AT_FDCWD;
    std::string bytes;  // "" with AT_EMPTY_PATH: the descriptor itself
    if (PyLong_Check(folder.ptr())) {
        at = folder.cast<int>();
    } else {
        bytes = py::bytes(os.attr("fsencode")(folder));
        if (bytes.empty() || bytes.find('\0') != std::string::npos) return false;
    }
#ifdef STATX_ATTR_APPEND
    const unsigned long long kept = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    struct statx st;
    if (::statx(at, bytes.c_str(), bytes.empty() ? AT_EMPTY_PATH : 0, STATX_TYPE, &st) == 0 &&
        (st.stx_attributes_mask & kept) == kept)
        return (st.stx_attributes & kept) != 0;
#endif
    const int fd = ::openat(at, bytes.empty() ? "." : bytes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    const bool read = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    return read && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#else
    (void)os, (void)folder;
    return false;
#endif
}

// Where a relative path leads from the folder it is joined to, judged on the path
// as written (nothing on disk is looked at, so a link is not followed):
//   inside      it stays below the folder ("a/../b" too);
//   absolute    a leading separator or a drive ("C:"): a join would drop the folder;
//   climbs_out  a ".." goes above the folder, even if later parts come back.
// '/' and '\' both separate, as on Windows, so a path is judged alike everywhere.
enum class Confinement { inside, absolute, climbs_out };

inline Confinement confinement(py::handle path) {
    PyObject *s = path.ptr();
    if (!PyUnicode_Check(s))
        raise(PyExc_TypeError, std::string("expected str, got ") + Py_TYPE(s)->tp_name);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    auto separator = [&](Py_ssize_t i) { return at(i) == '/' || at(i) == '\\'; };
    if ((n > 0 && separator(0)) || (n > 1 && at(1) == ':')) return Confinement::absolute;
    Py_ssize_t depth = 0;  // folders below the starting one
    for (Py_ssize_t start = 0; start < n;) {
        Py_ssize_t end = start;
        while (end < n && !separator(end)) ++end;
        const Py_ssize_t len = end - start;
        if (len == 2 && at(start) == '.' && at(start + 1) == '.') {
            if (--depth < 0) return Confinement::climbs_out;
        } else if (len > 0 && !(len == 1 && at(start) == '.')) {
            ++depth;
        }
        start = end + 1;
    }
    return Confinement::inside;
}

}  // namespace pykit
