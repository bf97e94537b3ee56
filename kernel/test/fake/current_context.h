// Unit tests: the current context is set by the test, which thereby plays
// a CPU (the current CPU is the current context's CPU field).
#pragma once

class Context;

inline Context *fake_current_context;

inline Context *current() { return fake_current_context; }
inline void set_current(Context *c) { fake_current_context = c; }
