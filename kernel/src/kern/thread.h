// A thread: the kernel's unit of execution. Its record and its kernel
// stack share one naturally aligned 4 KB thread block:
//
//   block + 0           the record (the context first), ending in a canary
//   ...                 the kernel stack, growing down
//   block + 4096 - 80   the trap frame of the entry code
//
// A thread is bound to the memory space of its task and lives on its
// reference count; killing it ends with the thread block freed by the
// kernel context of its last CPU, after one RCU grace period.
#pragma once

#include "config.h"
#include "context.h"
#include "entry_frame.h"
#include "sched_context.h"
#include "spin_lock.h"
#include "types.h"

class Irq_line;
class Mem_space;
class Ram_quota;
struct Fpu_state;

// A move of a thread to a CPU with new scheduling parameters, as its
// poster hands it over. The thread copies both at once, so the poster's
// record may live on its stack and is never looked at again.
struct Migration_request
{
  unsigned cpu;                        // the target; 16 = none
  Sched_params const *sp;
};

class Thread : public Context
{
public:
  enum : Mword
  {
    Magic = 0x54687264,
    Stack_canary = 0x5ac3c0de,
    Psr_user_start = 0x1f,             // System mode, a PL1 guest mode
    Psr_kill = 0xda,                   // HYP mode, IRQ and FIQ masked
    Psr_mode_mask = 0x3f,              // mode and Thumb bits
    No_cap = ~0UL,                     // pager and handler index: none
    No_ip = ~0UL,
  };

  // The user thread's exception continuation {ip, psr}; ip No_ip = none.
  struct Exc_cont
  {
    Mword ip = No_ip;
    Mword psr = 0;
  };

  // A user thread, built in a block whose record part is zeroed: dead,
  // homed on no CPU, bound to the kernel task's space, and set to enter
  // user_start on its first switch-in.
  explicit Thread(Ram_quota *q);
  ~Thread() override;

  void rearm_timeout() override;
  bool handle_migration() override;

  static Thread *current_thread() { return static_cast<Thread *>(current()); }

  // ------------------------------------------------------------ block
  // A block charged to q (4096 bytes) with the record part zeroed; 0 when
  // the charge or the allocation fails (nothing is charged then).
  static void *alloc_block(Ram_quota *q);
  static void free_thread_block(void *block, Ram_quota *q);
  // The deleting destructor's road: t is destroyed as its own class and
  // its block goes back, with the quota credited.
  static void destroy(Thread *t);

  Address block() const { return reinterpret_cast<Address>(Context::of(this)); }
  Kernel_entry_frame *regs() const
  { return reinterpret_cast<Kernel_entry_frame *>(block() + Config::Thread_block_size) - 1; }
  // Where the stack starts: the frame's registers, below pfa and error.
  Mword *init_stack() const { return regs()->r; }
  // The lowest address the stack may use.
  Address stack_limit() const { return reinterpret_cast<Address>(&_stack_canary + 1); }
  bool stack_canary_intact() const
  { return __atomic_load_n(&_stack_canary, __ATOMIC_RELAXED) == Stack_canary; }
  // The context switch's check of the context it leaves (a thread):
  // stops the kernel when the stack ran into the record. Debug builds.
  static void check_stack(Context const *c)
  {
#ifndef NDEBUG
    check_stack_canary(static_cast<Thread const *>(c));
#else
    (void)c;
#endif
  }

  // ------------------------------------------------------------ space
  // Tasks own memory spaces; until tasks exist the thread knows its task
  // by the space, whose reference count is the task's. The task code
  // finds the UTCB in the task's kernel-user memory (512 bytes) and passes
  // both of its addresses; a space whose last reference goes is deleted
  // through its virtual destructor.
  //
  // The kernel task's space, set once by start-up before the first thread
  // is built; 0 before.
  static Mem_space *kernel_space() { return _kernel_space; }
  static void set_kernel_space(Mem_space *s) { _kernel_space = s; }

  Mem_space *space() const
  { return reinterpret_cast<Mem_space *>(__atomic_load_n(&_space, __ATOMIC_RELAXED) & ~Mword(Space_lock)); }
  // Binds the thread to a task's space with its UTCB: false, with nothing
  // changed, when it is bound already or was killed.
  bool bind(Mem_space *s, Address utcb_user, Address utcb_kernel);
  // Binds a kernel thread (no UTCB) to a space; false for a killed one.
  bool bind_space(Mem_space *s);
  // Back to the kernel task's space, dropping the task's reference. The
  // thread is alive and current, or dead and not current.
  void release_space();
  Address utcb_user() const { return _utcb_user; }
  Address utcb_kernel() const { return _utcb_kernel; }

  // The space a context runs in: its vCPU user space while that is
  // active, else its task's.
  static Mem_space *space_of(Context const *c);
  // A task reference for the vCPU's user mode (bit 0: active); the thread
  // holds it until it dies.
  void set_vcpu_user_space(Mem_space *s, bool active);

  // -------------------------------------------------------- references
  Mword ref_cnt() const { return __atomic_load_n(&_ref_cnt, __ATOMIC_RELAXED); }
  void inc_ref() { __atomic_add_fetch(&_ref_cnt, 1, __ATOMIC_RELAXED); }
  // True when the count reached 0.
  bool dec_ref() { return __atomic_sub_fetch(&_ref_cnt, 1, __ATOMIC_ACQ_REL) == 0; }
  // Drops a reference. The last one sets the count back to 1 and answers
  // true: the caller then hands the thread to the deletion road of kernel
  // objects (begin_delete with its reap list), whose release drops it.
  bool put_and_reap();

  // ----------------------------------------------------- kill, deletion
  // Kills the thread wherever it is homed (waiting for the home CPU when
  // that is another one); always true. From then on the thread never
  // runs again in user mode and never becomes ready again once dead.
  bool kill();
  bool is_killed() const { return __atomic_load_n(&_killed, __ATOMIC_ACQUIRE); }
  // The check for code that would make the thread runnable again
  // (exchange-registers).
  bool can_run_again() const { return !is_killed(); }
  // The first start of a dead thread (exchange-registers): not dead,
  // ready. False, with nothing changed, for a killed thread.
  bool revive();
  // Where the entry code's kill trampoline leads: the current thread's
  // cleanup. Never returns.
  [[noreturn]] static void kill_entry();
  // In the dying thread (current, interrupts off): off every queue, dead,
  // one grace period, then deleted by the CPU's kernel context.
  [[noreturn]] void kill_cleanup();
  static Mword kill_drq_handler(Drq *rq, Context *target, void *arg);
  // On the kernel context after the final switch: drops the kill reference.
  static Mword delete_dead(Drq *rq, Context *target, void *arg);

  // The IRQ raised for the thread's deletion (by the IPC gates it serves):
  // false when the thread has one.
  bool register_delete_irq(Irq_line *irq);
  Irq_line *delete_irq() const { return __atomic_load_n(&_del_irq, __ATOMIC_ACQUIRE); }
  // The deletion chip's detach: clears the pointer only while it is irq.
  bool drop_delete_irq(Irq_line *irq);

  // -------------------------------------------------------- migration
  // Posts a move (CPU lock held). Answers a ticket for migration_done: a
  // request is done once carried out or superseded by a newer one.
  Mword post_migration(Migration_request const *rq);
  bool migration_done(Mword ticket) const
  { return Smword(__atomic_load_n(&_mig_done, __ATOMIC_ACQUIRE) - ticket) >= 0; }
  // Carries out the posted move on the home CPU; the current thread is
  // moved by the CPU's kernel context. True asks for a reschedule.
  bool run_migration();
  static Mword migration_drq(Drq *rq, Context *target, void *arg);

  // ------------------------------------------------------------- IPIs
  // Hit handlers of the per-CPU Ipi::Request and Ipi::Global_request lines.
  static void handle_remote_rq_ipi(Irq_line *line, Mword arg);
  static void handle_glbl_remote_rq_ipi(Irq_line *line, Mword arg);

  // ---------------------------------------------- first run (user_start)
  // The first switch to a user thread continues here: the start
  // registers, then the return to user. Never returns.
  [[noreturn]] static void user_start();
  // Its portable part: pending DRQs, cleared registers (r0 the info page
  // for the root pager, r1 the info page's word for new threads), virtual
  // interrupts masked. Answers the frame to return through.
  Kernel_entry_frame *prepare_user_start();

  // ---------------------------------------------- per-CPU debugger stack
  // Each CPU's debugger stack (its end; 0 = none) and trap nesting depth
  // for the nested-trap handler.
  static void register_per_cpu();
  static void init_debugger_stack(unsigned cpu);
  static Address debugger_stack(unsigned cpu) { return _dbg_stack.cpu(cpu); }
  static Mword &nested_trap_depth(unsigned cpu) { return _dbg_depth.cpu(cpu); }

  // ------------------------------------------------------------ fields
  Exc_cont &exc_cont() { return _exc_cont; }
  Fpu_state **fpu_state() { return &_fpu_state; }
  Ram_quota *quota() const { return _quota; }
  Mword magic() const { return _magic; }
  Mword pager() const { return _pager; }
  Mword exc_handler() const { return _exc_handler; }
  void set_pager(Mword p) { _pager = p; }
  void set_exc_handler(Mword h) { _exc_handler = h; }
  Kernel_entry_frame *utcb_handler() const { return _utcb_handler; }
  void set_utcb_handler(Kernel_entry_frame *f) { _utcb_handler = f; }

protected:
  struct Kernel_kind {};
  // A kernel thread: state 0, no entry frame, the kernel task's space.
  Thread(Ram_quota *q, Kernel_kind);

private:
  enum : Mword { Space_lock = 2, Vcpu_user_active = 1 };

  // The thread's copy of its posted migration.
  struct Migration
  {
    Thread *thread;
    unsigned cpu;
    Sched_params params;
    Mword ticket;
  };

  static void check_stack_canary(Thread const *t);

  void lock_space();
  void unlock_space();
  // Under the lock, which stays taken.
  void set_space_locked(Mem_space *s)
  { __atomic_store_n(&_space, reinterpret_cast<Mword>(s) | Space_lock, __ATOMIC_RELAXED); }
  static void drop_space_ref(Mem_space *s);
  void drop_vcpu_user_space();

  void kill_step();
  void detach_delete_irq();

  bool take_migration_copy(Migration *m);
  void mark_migration_done(Mword ticket);
  bool carry_out_migration(Migration *m);
  void apply_sched_params(Sched_params const *p);
  // The home CPU's half of a move (the thread not current); true when the
  // CPU's current scheduling context was the thread's.
  bool leave_cpu(Migration const *m);
  // The target's half; true asks for a reschedule here.
  bool join_cpu(unsigned target);

  Kernel_entry_frame *_utcb_handler = nullptr;
  Address _utcb_user = 0;
  Address _utcb_kernel = 0;
  Mword _space;                        // Mem_space *; bit 1: the lock
  Mword _vcpu_user_space = 0;          // Mem_space *; bit 0: active
  Fpu_state *_fpu_state = nullptr;
  Exc_cont _exc_cont;
  Address _vcpu_state_user = 0;
  Mword _guest_cntv_ctl = 0;
  Mword _ref_cnt = 0;
  Mword _reply_partner = 0;            // below 4: none
  Mword _pager = No_cap;
  Mword _exc_handler = No_cap;
  Ram_quota *_quota;
  Irq_line *_del_irq = nullptr;
  Mword _magic = Magic;
  Mword _sender_label = 0;

  Mword _killed = 0;
  // The posted migration: Context's pending-migration word points at
  // _mig while one is pending; both are guarded by _mig_lock.
  Spin_lock _mig_lock;
  Migration_request _mig = {};
  Sched_params _mig_params = {};
  Mword _mig_ticket = 0;
  Mword _mig_posted = 0;
  Mword _mig_done = 0;

  // Last: the stack must never reach it.
  Mword _stack_canary = Stack_canary;

  static Mem_space *_kernel_space;
  static Per_cpu<Address> _dbg_stack;
  static Per_cpu<Mword> _dbg_depth;
};

// The entry code's trampoline that a killed thread's frame returns to.
extern "C" void thread_kill_trampoline();
