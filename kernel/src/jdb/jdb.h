// The kernel debugger on the serial console. A CPU that enters it stops
// all others: CPU 0 becomes the master that shows the banner and runs the
// command loop; every other CPU waits inside the debugger with interrupts
// masked and runs only what the master posts to it.
#pragma once

#include <setjmp.h>
#include <stdarg.h>

#include "jdb_entry_frame.h"
#include "jdb_module.h"
#include "per_cpu_data.h"
#include "types.h"

class Kernel_console;
class Push_console;
class String_buffer;
class Thread;

// A place in memory: space 0 the kernel's own addresses, 1 physical
// memory, any other value the Mem_space of a task.
struct Jdb_address
{
  enum : Mword { Kernel = 0, Phys = 1 };
  Mword space;
  Address addr;
};

// A function run at every entry (on CPU 0) or at every leave.
struct Jdb_entry_notifier
{
  void (*func)();
  Jdb_entry_notifier *next;
};

// A command module's record found by name.
struct Jdb_cmd_ref
{
  Jdb_module *mod;
  Jdb_module::Cmd const *cmd;
};

class Jdb
{
public:
  // ------------------------------------------------ entry and main loop
  // The trap hook: runs the stop for the CPU; answers 0.
  static Mword enter(Kernel_entry_frame *frame, unsigned cpu);
  // Builds the debugger at kernel start, in its fixed order.
  static void setup();
  // Set-up's last step: the hook, the notifiers' first nodes, the push
  // console.
  static void install();

  // 1 when every command ran and the string ended normally, else 0.
  static int execute_command_string(char const *text, unsigned len);
  // True when the command's action answered done_flagged.
  static bool execute_command(char const *text, int next_char = -1);
  static bool execute_command_in_mode(bool short_mode, char const *text, int next_char = -1);
  static bool execute_long_command(char const *text, int next_char = -1)
  { return execute_command_in_mode(false, text, next_char); }
  // Makes key the next command when a command has it as its name (or it is
  // one of "j_"); the viewer that asked then returns. 1 when taken.
  static int set_next_command_key(int key);
  // Whether a key ends a viewer: escape (which clears the prompt's input
  // row) or a command key (the main loop runs that command next).
  static bool ends_viewer(int key);
  // One command of the loop; 0 leaves the debugger.
  static int handle_command();

  // A function that a CPU inside the debugger runs for the master.
  typedef void On_cpu_func(void *arg, unsigned const *cpu);
  static void on_cpu(unsigned cpu, On_cpu_func *f, void *arg, bool wait = true);
  // A function for a CPU outside the debugger, through the debug IPI.
  typedef void Remote_func(unsigned cpu, void *arg);
  static int remote_call_ipi(unsigned from, unsigned to, Remote_func *f, void *arg, bool wait);
  // The debug IPI's step: runs the call posted to cpu; true when it did.
  static bool run_remote_call_ipi(unsigned cpu);

  // A key for the command loop; the CPUs that are not in are called again.
  static int master_getchar();
  static bool in_jdb(unsigned cpu);
  static Push_console *push_console();

  static void add_enter_notifier(Jdb_entry_notifier *n);
  static void add_leave_notifier(Jdb_entry_notifier *n);
  // The breakpoint unit's hooks: a handled debug event goes on without a
  // stop; the text hook writes the CPU's entry message and votes for the
  // prompt.
  typedef int Debug_event_handler(unsigned cpu);
  typedef int Debug_event_text(unsigned cpu, String_buffer *msg);
  static Debug_event_handler *debug_event_handler;
  static Debug_event_text *debug_event_text;

  // The frame with which a CPU entered; null when it is not in.
  static Jdb_entry_frame *entry_frame(unsigned cpu);
  // The thread whose kernel stack holds a CPU's entry frame (the
  // master's by default); null when the CPU is not in.
  static Thread *entry_thread(unsigned cpu = Cpu_number::boot_cpu());
  // The thread that the viewers show by default: the master's entry
  // thread, or the one a viewer chose.
  static void set_current_thread(Thread *t) { _current_thread = t; }
  static Thread *current_thread() { return _current_thread; }

  // ------------------------------------------------------ memory access
  // 0, or -1 when the location cannot be reached.
  static int peek_task(Jdb_address a, void *dst, size_t size);
  static int poke_task(Jdb_address a, void const *src, size_t size);
  // A kernel address through which the location is reached, or 0.
  static Address access_mem(Jdb_address a, bool write);
  static int is_special_mem(Jdb_address) { return 0; }
  // A coprocessor-15 register, read by running the MRC instruction insn
  // (into r0); false where it cannot be read.
  static bool read_cp15(Unsigned32 insn, Mword *value);
  // Whether a lies in the kernel image up to the end of its code.
  static bool is_kernel_code(Address a);
  static char const *space_name(Mword space, char *buf, size_t size);

  // --------------------------------------------------- screen and input
  static unsigned screen_height;
  // A hexadecimal digit, as the prompts take them.
  static bool is_hex(int c)
  { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  static unsigned screen_width;
  static char prompt_color[31];
  static bool direct_console_output;      // 0: Direct consoles muted while in
  static char const separator[72];        // 71 dashes

  static Kernel_console *kernel_console();
  static int printf(char const *fmt, ...) __attribute__((format(printf, 1, 2)));
  static int vprintf(char const *fmt, va_list args) __attribute__((format(printf, 1, 0)));
  static void write(char const *text, size_t len);

  static void cursor(unsigned row = 0, unsigned col = 0);
  static void scroll_region(unsigned top, unsigned bottom);
  static void clear_screen(int mode = 1);
  static void print_dash_line();
  static void clear_prompt_input();
  static void printf_statline(char const *title, char const *right, char const *fmt, ...)
    __attribute__((format(printf, 3, 4)));
  static void prompt_color_on();
  static void color_off();
  static void print_prompt();
  static void show_prompt();
  static unsigned prompt_len() { return 5; }
  static unsigned visible_len(char const *text);
  // Behind the colour sequence ("\e[" up to "m") at s, or s.
  static char const *skip_color(char const *s);
  static int color_code(int letter);
  static int set_prompt_color(int letter);
  static int echo_char(int c);

  // Key codes of the kernel console beyond the byte range.
  enum : int
  {
    Key_esc_alone = 0x101, Key_del = 0x1ae, Key_ins = 0x1b0, Key_end = 0x1b1,
    Key_down = 0x1b2, Key_pgdn = 0x1b3, Key_left = 0x1b4, Key_right = 0x1b6,
    Key_home = 0x1b7, Key_up = 0x1b8, Key_pgup = 0x1b9, Key_f1 = 0x1c0,
  };

  static int getchar();
  static int next_arg_char(char const **args);
  static int input_num(Mword *result, unsigned digits, unsigned base, int first_key = 0);
  static int input_str(char *buf, unsigned size);
  // The pager: 1 to go on, 0 when the user stopped the listing.
  static int new_line(unsigned &line);
  // Moves the cursor and window of a self-drawn grid by a movement key
  // (1); 0 for any other key. last: the last cell, 0 for the whole window
  // range; x null: no columns to move in.
  static int std_cursor_key(int key, unsigned cols, unsigned lines, unsigned long max_w,
                            unsigned long last, unsigned long *w, unsigned *y, unsigned *x,
                            bool *moved);

  static int write_ns(String_buffer *b, Signed64 ns, bool sign);
  static Unsigned64 tsc_to_ns(Unsigned64 ticks);
  static int write_tsc(String_buffer *b, Signed64 ticks, bool sign);
  static int write_tsc_s(String_buffer *b, Signed64 ticks, bool sign);
  static int write_ll_hex(String_buffer *b, Signed64 v, bool sign);
  static int write_ll_dec(String_buffer *b, Signed64 v, bool sign);
  static int print_cpu_set(String_buffer *b, Mword cpus);

  // Called between two polls while no key is there.
  typedef void Key_wait_hook();
  static Key_wait_hook *key_wait_hook;
  // A key stored here is the next one read; -1 when none.
  static int next_char;

  static void prompt_ext_all();
  static void update_prompt_ext_all();

  // ----------------------------------------------------------- commands
  static Jdb_cmd_ref find_cmd(char const *name);
  static bool cmd_name_matches(char const *name, char const *typed, bool exact);
  static Jdb_cmd_ref complete_cmd(char const *typed, bool *several);
  static unsigned list_completions(char const *typed);

  // An input routine of an extra conversion letter: size is the bytes it
  // stores at buf; args the long-mode argument text. 0 on success, else
  // the parser result that ends the command.
  typedef int Input_fn(char letter, int *size, char const **args, void *buf);
  static int register_format(char letter, Input_fn *f);
  static Input_fn *format_routine(char letter);

  // Short mode (the first) reads command keys, long mode command lines.
  static bool short_mode;
  // The master shows the banner again when this is clear.
  static bool banner_shown;

private:
  struct Remote_slot
  {
    void *arg;
    On_cpu_func *func;
    Unsigned8 busy;
  };

  // What each CPU keeps while it is in the debugger.
  struct Cpu_state
  {
    Unsigned8 in_jdb;
    Remote_slot slot;
    Jdb_entry_frame *frame;
    char msg[81];
    jmp_buf recovery;          // where a trap inside the debugger goes
    Jdb_entry_frame trap;      // the frame of that trap
  };
  static Per_cpu<Cpu_state> cpus;

  static Cpu_state &cpu(unsigned n) { return cpus.cpu(n); }

  static void enter_cpu(unsigned cpu);
  static void leave_cpu(unsigned cpu);
  static void enter_cpu_platform(unsigned cpu);
  static void leave_cpu_platform(unsigned cpu);
  static bool rendezvous(unsigned cpu);
  static void stop_other_cpus(bool try_nmi);
  static void release_cpus();
  static void slave_loop(unsigned cpu);
  static void wait_for_key_tick();
  static void master_loop(unsigned cpu);
  static bool ask_cpus(On_cpu_func *f, bool all);
  static bool all_entries_done();
  static bool make_entry_messages();
  static void show_banner();
  static void show_trap(Jdb_entry_frame const &f);
  static void run_notifiers(Jdb_entry_notifier *n);
  static void poke_coherent(Address a, size_t size);

  static Jdb_cmd_ref input_short();
  static Jdb_cmd_ref input_long(char const **args);

  static Thread *_current_thread;
  static Jdb_entry_notifier *_enter_notifiers;
  static Jdb_entry_notifier *_leave_notifiers;
};

// Reads a command's arguments by its format (from the keys in short mode,
// from args in long mode) and runs its action: 0 leave, 1 stay, 2
// done_flagged, 3 error.
int parse_cmd_args(Jdb_module *m, Jdb_module::Cmd const *cmd, char const *args, int next_char);
