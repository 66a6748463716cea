// The `Error` exception, the translation of `PyError` into it, and `errc`.

#include <pybind11/native_enum.h>

#include "core/py_error.hpp"
#include "py/registration.hpp"

namespace pb = pybind11;

namespace vek::py {
namespace {

// The module lives as long as the interpreter and sub-interpreters are
// refused, so one borrowed class object serves every translation.
PyObject* error_type = nullptr;

// BaseException.add_note where the interpreter has it (3.11 on); before that
// the same list, which tools that know notes read.
void add_note(pb::object const& exception, std::string const& note) {
    if (pb::hasattr(exception, "add_note")) {
        exception.attr("add_note")(note);
        return;
    }
    if (!pb::hasattr(exception, "__notes__")) exception.attr("__notes__") = pb::list();
    exception.attr("__notes__").attr("append")(note);
}

}  // namespace

void register_errors(pb::module_& m) {
    auto qualified = pb::str(m.attr("__name__")).cast<std::string>() + ".Error";
    error_type = PyErr_NewExceptionWithDoc(
        qualified.c_str(),
        "Raised when vek refuses: `code` (an errc) says why and the message is the code's; a note adds the\n"
        "specifics (which symbol, which shape, which path).\n\n"
        ">>> try:\n"
        "...     equation(\"x*y\")([1.0])\n"
        "... except Error as e:\n"
        "...     e.code\n"
        "<errc.wrong_arity: 1>",
        PyExc_RuntimeError, nullptr);
    if (!error_type) throw pb::error_already_set();
    m.add_object("Error", pb::handle(error_type));

    // Registered translators are tried newest first, so this one runs before
    // pybind11's own.
    pb::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (PyError const& e) {
            pb::handle type(error_type);
            pb::object instance = type(pb::str(e.what()));
            instance.attr("code") = pb::cast(e.code);
            if (!e.note.empty()) add_note(instance, e.note);
            PyErr_SetObject(error_type, instance.ptr());
        }
    });

    pb::native_enum<errc> codes(m, "errc", "enum.IntEnum", "Why vek refused; Error.code carries one.");
    for (unsigned i = 0; i < errc_count; ++i) {
        auto code = static_cast<errc>(i);
        codes.value(errc_name(code).data(), code, errc_message(code).data());
    }
    codes.finalize();
}

}  // namespace vek::py
