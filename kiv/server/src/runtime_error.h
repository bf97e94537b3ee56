// The root task's exceptions. Failures deep inside a request travel as
// one of these; at the server boundary the code becomes the reply label.
#pragma once

#include <stdint.h>

#include <zv/error_codes.h>

namespace Zv {

class BasicOStream;

// The text of an error code: the table's text, null for a known range
// without one, "bad, unknown runtime error" outside every range.
char const *error_text(long code);

class Base_exception
{
public:
  virtual char const *str() const noexcept = 0;
  virtual ~Base_exception() = default;
};

// No back trace is recorded.
class Exception_tracer {};

class Runtime_error : public Base_exception, public Exception_tracer
{
public:
  enum : unsigned { Max_extra = 80 };   // with the terminating zero

  explicit Runtime_error(long code, char const *text = nullptr) noexcept;

  char const *str() const noexcept override { return error_text(_code); }
  long err_no() const noexcept { return _code; }
  char const *extra_str() const noexcept { return _extra; }

private:
  int32_t _code;
  char _extra[Max_extra];
};

struct Out_of_memory : Runtime_error
{ explicit Out_of_memory(char const *text = nullptr) noexcept : Runtime_error(-ZV_ENOMEM, text) {} };

struct Element_already_exists : Runtime_error
{ explicit Element_already_exists(char const *text = nullptr) noexcept : Runtime_error(-ZV_EEXIST, text) {} };

struct Element_not_found : Runtime_error
{ explicit Element_not_found(char const *text = nullptr) noexcept : Runtime_error(-ZV_ENOENT, text) {} };

struct Bounds_error : Runtime_error
{ explicit Bounds_error(char const *text = nullptr) noexcept : Runtime_error(-ZV_ERANGE, text) {} };

// Raises the class the code selects, with the text as extra text.
[[noreturn]] void throw_error(long code, char const *text = nullptr);
[[noreturn]] void throw_out_of_memory();

// "Exception: <text>: <extra>: backtrace ...\n".
void print_exception(BasicOStream &s, Runtime_error const &e);

}
