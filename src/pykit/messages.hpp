// messages.hpp - catalogued messages.  Every catalogued error or warning takes its
// text from the catalog class the module imported under the name `Messages`:
// Messages.get_message(*args, message_id=id), called on the class.  The class and
// the logger are read from the module dict at each use, as Python code would, so a
// test can swap either.  The text is always used whole, as the single argument.
#pragma once
#include "pykit.hpp"

namespace pykit {

class Catalog {
public:
    explicit Catalog(py::module_ m, const char *cls = "Messages", const char *logger = "logger")
        : cls_(m, cls), logger_(m, logger) {}

    template <class... A> py::object text(const char *id, A &&...a) const {
        return cls_.get().attr("get_message")(std::forward<A>(a)..., py::arg("message_id") = id);
    }
    // raise type(text)
    template <class... A> [[noreturn]] void raise(py::handle type, const char *id, A &&...a) const {
        raise_with(type, text(id, std::forward<A>(a)...));
    }
    // logger.error(text), then raise type(text)
    template <class... A> [[noreturn]] void log_raise(py::handle type, const char *id, A &&...a) const {
        py::object t = text(id, std::forward<A>(a)...);
        logger_.get().attr("error")(t);
        raise_with(type, t);
    }
    // warn_msg.append(text)
    template <class... A> void append(py::handle warn_msg, const char *id, A &&...a) const {
        warn_msg.attr("append")(text(id, std::forward<A>(a)...));
    }
    // logger.warning(text)
    template <class... A> void log_warning(const char *id, A &&...a) const {
        py::object t = text(id, std::forward<A>(a)...);
        logger_.get().attr("warning")(t);
    }
    py::object logger() const { return logger_.get(); }

private:
    Global cls_, logger_;
};

}  // namespace pykit
