/*
 * Checks how an error number turns into an exception class and into text. throw_error picks the
 * class by code and carries an extra string with it, error_text finds the message for a code, and
 * print_exception joins message and extra string on one line.
 */
#include <string>
#include <typeinfo>

#include "basic_ostream.h"
#include "runtime_error.h"
#include "test_env.h"

namespace {

TEST(RuntimeError, ThrowErrorChoosesTheClass)
{
  struct { long code; std::type_info const &type; } const cases[] = {
    {-2, typeid(Zv::Element_not_found)}, {-12, typeid(Zv::Out_of_memory)},
    {-17, typeid(Zv::Element_already_exists)}, {-34, typeid(Zv::Bounds_error)},
    {-22, typeid(Zv::Runtime_error)}, {-2003, typeid(Zv::Runtime_error)},
  };
  for (auto const &c : cases)
    try
      {
        Zv::throw_error(c.code, "why");
      }
    catch (Zv::Runtime_error const &e)
      {
        // typeid of the caught reference compares the exact class, so a subclass where the plain
        // Runtime_error is expected fails as well.
        EXPECT_EQ(typeid(e), c.type) << c.code;
        EXPECT_EQ(e.err_no(), c.code);
        EXPECT_STREQ(e.extra_str(), "why");
      }
}

TEST(RuntimeError, Texts)
{
  // A null text marks a code within the tables that has no message, -3 for instance; a code past a
  // table's end, such as -100 or -2031, or a positive one gets the fallback.
  struct { long code; char const *text; } const cases[] = {
    {0, "OK"}, {-1, "Operation not permitted"}, {-39, "Invalid protocol"},
    {-99, "Address not available"}, {-3, nullptr}, {-98, nullptr},
    {-1000, "Do not reply"}, {-1003, "Message is missing (an) argument(s)"},
    {-2000, "OK"}, {-2001, nullptr}, {-2003, "Receive timeout"},
    {-2004, "Void capability invoked"}, {-2017, "Map operation failed (receive phase)"},
    {-2030, nullptr}, {-2031, "bad, unknown runtime error"}, {5, "bad, unknown runtime error"},
    {-100, "bad, unknown runtime error"}, {-1004, "bad, unknown runtime error"},
  };
  for (auto const &c : cases)
    {
      char const *t = Zv::error_text(c.code);
      if (c.text)
        {
          EXPECT_STREQ(t, c.text) << c.code;
        }
      else
        {
          EXPECT_EQ(t, nullptr) << c.code;
        }
    }
}

TEST(RuntimeError, ExtraTextIsCut)
{
  std::string const long_text(100, 'x');
  Zv::Runtime_error e(-22, long_text.c_str());
  EXPECT_EQ(std::string(e.extra_str()), std::string(79, 'x'));
  EXPECT_STREQ(Zv::Runtime_error(-22).extra_str(), "");
}

TEST(RuntimeError, Printed)
{
  std::string const out = Unit::output_of([] {
    Zv::print_exception(Zv::cout, Zv::Element_not_found("rom/orvu"));
    // Code -3 has no text, and the stream prints the null pointer as (NULL).
    Zv::print_exception(Zv::cout, Zv::Runtime_error(-3, "x"));
  });
  EXPECT_EQ(out, "Exception: No such object found: rom/orvu: backtrace ...\n"
                 "Exception: (NULL): x: backtrace ...\n");
}

}
