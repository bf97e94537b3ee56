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

#include <new>
#include <zv/msg_tag.h>
#include <zv/utcb.h>
#include <zv/vcpu.h>

#include "cap_object.h"
#include "config.h"
#include "context.h"
#include "entry_frame.h"
#include "sched_context.h"
#include "sender.h"
#include "spin_lock.h"
#include "types.h"

class Irq_line;
class Mem_space;
class Ram_quota;
class Task;
struct Fpu_state;

// A move of a thread to a CPU with new scheduling parameters, as its
// poster hands it over. The thread copies both at once, so the poster's
// record may live on its stack and is never looked at again.
struct Migration_request
{
  unsigned cpu;                        // the target; 16 = none
  Sched_params const *sp;
};

class Thread : public Context, public Sender, public Kobject
{
public:
  enum : Mword
  {
    Magic = 0x54687264,
    Stack_canary = 0x5ac3c0de,
    Psr_user_start = 0x1f,             // System mode, a PL1 guest mode
    Psr_kill = 0xda,                   // HYP mode, IRQ and FIQ masked
    Psr_mode_mask = 0x3f,              // mode and Thumb bits
    Psr_mode_sys = 0x1f,
    Psr_aif = 0x1c0,
    Psr_bad_modes = 0x7770ffff,        // a bit for each mode a thread may not run in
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

  // ---------------------------------------------------- Thread object
  // Thread object: the kernel object behind a thread capability.
  // The Kobject part lies behind the context: the record names the
  // complete thread, and so does dyn_type().
  static Kobject_type const Type;
  static Dyn_type_base Type_bases[1];
  enum : long { Protocol = -12 };
  enum : Mword
  {
    Op_control = 0, Op_ex_regs = 1, Op_switch = 2, Op_stats = 3, Op_vcpu_resume = 4,
    Op_register_del_irq = 5, Op_modify_senders = 6, Op_vcpu_control = 7, Op_set_tpidruro = 16,
  };
  enum : Mword
  {
    Ctl_set_pager = 0x10000,
    Ctl_bind = 0x200000,
    Ctl_alien = 0x400000,
    Ctl_set_exc_handler = 0x1000000,
    Exr_cancel = 0x10000,
    Exr_trigger_exception = 0x20000,
    Vcpu_ctl_ext = 0x10000,
  };

  Kobject_type const *kobject_type() const override { return &Type; }
  Dyn_type_result dyn_type() const override;
  // The thread protocol (label -12) or IPC with this thread.
  void invoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb) override;
  // The last reference: the thread's CPU takes it off its queues and
  // frees it (free_dead); the reap list never frees a thread itself.
  bool release_ref() override;
  // The deletion stage: a live thread is killed, a dead one leaves its task.
  void destroy(Reap_list *reap) override;
  // The deleting destructor of every face: the block goes back.
  void operator delete(Thread *t, std::destroying_delete_t) { destroy(t); }
  // put_and_reap() for the deletion road: the last reference begins it.
  void put_and_reap(Reap_list *reap);

  // A request of the thread protocol, out of line: invoke stays short
  // for the IPC that passes through it.
  [[gnu::noinline]] void invoke_request(Mword flags, Mword rights, Kernel_entry_frame *f,
                                        Zv::Utcb *utcb);
  // A protocol request by a thread of the task caller, with the rights of
  // the invoked capability: the reply tag. Result words go into utcb.
  Zv::Msg_tag invoke_thread(Task *caller, Mword rights, Zv::Msg_tag tag, Zv::Utcb *utcb);
  // IPC with this thread (every invocation that is no protocol request);
  // the IPC core's.
  void invoke_ipc(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb);

  // Control: new pager and exception-handler slots (No_cap: keep).
  void control(Mword pager, Mword exc_handler);
  // Sets (true) or clears the alien flag, on the home CPU or posted.
  void set_alien(bool alien);
  // Exchange registers on the home CPU: previous ip and sp into *ip, *sp
  // (new values No_ip: keep). Answers whether the thread is ready then.
  bool ex_regs(Mword *ip, Mword *sp, Mword flags);

  // The factory's create function for protocol -12.
  static Kobject *create(Ram_quota *q, Mem_space *caller, Zv::Msg_tag tag, Zv::Utcb *utcb,
                         int *err);
  // A thread in a block from alloc_block; null when q or memory lack.
  static Thread *create_thread(Ram_quota *q);
  // The sender-queue side of modify senders: n rules of 4 words
  // {mask, value, bits to clear, bits to set} applied to every waiting
  // sender's label; 0, or -16 while another walk is in progress.
  long modify_senders(Mword const *rules, unsigned n);
  // The user read-only thread-ID register of the running thread.
  static void write_tpidruro(Mword v);
  static Mword read_tpidruro();

  // A psr a thread may resume with: modes other than usr, fiq, irq, svc,
  // abt, und and System (HYP mode among them) become System mode.
  static constexpr Mword checked_psr(Mword psr)
  { return ((Psr_bad_modes >> (psr & 0x1f)) & 1) ? psr | Psr_mode_sys : psr; }

  // ---------------------------------------------------------------- vCPU
  // A thread with a vCPU state area gets its exceptions, page faults and
  // interrupts as upcalls into its vCPU kernel code; from there it
  // resumes the interrupted state, or runs a user task (thread_vcpu.cc).
  enum : Mword
  {
    Vcpu_size = sizeof(Zv::Vcpu_state),
    Vcpu_ext_size = sizeof(Zv::Vcpu_ext_state),
    Hcr_vcpu_kernel = 0x38103f,        // an extended vCPU in kernel mode
    Hcr_guest_forced = 0x38003f,       // forced on while a guest runs
    Err_virq = 0xf4000000,             // class 61: a virtual interrupt
    Err_ipc = 0xfc000000,              // class 63: an IPC
  };
  // The answer of a resume that continues as the vCPU: no reply.
  static constexpr Mword Resumed = ~0UL;

  Zv::Vcpu_state *vcpu() const { return reinterpret_cast<Zv::Vcpu_state *>(vcpu_state()); }
  Zv::Vcpu_ext_state *vcpu_ext() const
  { return reinterpret_cast<Zv::Vcpu_ext_state *>(vcpu_state()); }
  Address vcpu_state_user() const { return _vcpu_state_user; }
  // Prepares the area for the thread (it becomes a vCPU afterwards).
  void init_vcpu_state(bool ext);
  // The vCPU leaves whatever it ran for its kernel mode: state words,
  // entry sp, and the registers and space of its own task when it ran its
  // user task. On the thread's home CPU, the thread current or not.
  void vcpu_enter_kernel_mode(Zv::Vcpu_state *v);
  // The upcalls. An exception (true when the vCPU took it), a page fault
  // (true when the vCPU took it, which resolves it), a virtual interrupt
  // of the current thread (false when this thread cannot take it now).
  bool vcpu_exception_upcall(Kernel_entry_frame *f);
  bool vcpu_page_fault_upcall(Address pfa, Mword error, Kernel_entry_frame *f);
  bool vcpu_irq_upcall(Mword virq);
  // The upcall trampoline's end: the registers in f go to the saved state,
  // with pc and psr from the continuation, and f enters the vCPU kernel.
  void vcpu_upcall_complete(Kernel_entry_frame *f);
  // The pending bit of the vCPU state follows the sender list.
  void vcpu_update_pending()
  {
    if (state() & Thread_vcpu_enabled)
      vcpu_set_pending(!_sender_list.empty());
  }
  // A vCPU with its interrupts on that makes a system call which may
  // block or carries a message gets a warning.
  void vcpu_syscall_check(Kernel_entry_frame const *f);
  // The space of the thread's context becomes the CPU's (interrupts off).
  void activate_space();
  // vCPU user mode: the user task's space is active; ends at the next
  // entry into kernel mode.
  void set_vcpu_user_active();

  // ---------------------------------------------------------------- IPC
  // State bits of an IPC operation beyond thread_state.h.
  enum : Mword
  {
    Thread_send_failed = 0x40,         // set on a waiting sender whose send failed
    Ipc_state_bits = 0x1fc,            // clear outside an IPC operation
    Ipc_send_wait_bits = 0x1e4,        // what ends a send wait
  };
  // How a phase's timeout word stands against the clock.
  enum Ipc_expiry { Ipc_never, Ipc_expired, Ipc_armed };

  // The IPC core, for this, the current thread: an optional send phase to
  // partner, then an optional receive phase from rcv_partner (0: any
  // sender). Results go into regs (r0 tag, r4 label) and the UTCB error
  // word. CPU lock held.
  void ipc_send_receive(Zv::Msg_tag tag, Mword label, Thread *partner, bool have_receive,
                        Sender *rcv_partner, Mword timeouts, Kernel_entry_frame *regs,
                        Mword rights);
  // The short path of a call (the receive phase waits for partner) or a
  // send with an open wait (a reply-and-wait) to partner, with the
  // invocation's registers in regs (thread_ipc_fast.cc): false, with
  // nothing changed, when it does not apply.
  bool ipc_fast_send_receive(Thread *partner, bool call, Mword label, Mword rights,
                             Kernel_entry_frame *regs);
  // Whether the short path applies; *open as ipc_partner_ready says.
  bool ipc_fast_eligible(Zv::Msg_tag tag, Thread *partner, bool call, Mword timeouts, bool *open);
  inline bool ipc_fast_check(Zv::Msg_tag tag, Thread *partner, bool call, Mword timeouts,
                             bool *open);
  // A timeout word of a phase: never, expired at once, or armed at *at.
  static Ipc_expiry ipc_timeout_expiry(Mword word, bool receive, Unsigned64 now,
                                       Zv::Utcb const *utcb, Unsigned64 *at);

  // Moves this sender's message into receiver; false when it failed
  // (both error words written, the receiver's tag flagged).
  bool transfer_msg(Zv::Msg_tag tag, Thread *receiver, Mword rights, bool open_wait);
  // The typed items of tag from mr (this thread's message registers).
  bool transfer_items(Zv::Msg_tag tag, Mword const *mr, Thread *receiver, Zv::Utcb *rcv_utcb,
                      Mword rights);
  // A capability that the receiver can name locally arrives as its id.
  bool local_id_item(Mword rcv_item, Mword fpage, Mword *received, Thread *receiver);
  // This thread's FPU state moves to receiver.
  void transfer_fpu(Thread *receiver);
  // After an FPU trap (class 7, coprocessor 10): FPEXC, FPINST and FPINST2
  // into MR21-MR23 of u, as far as FPEXC says they are valid.
  void store_fpu_exc_regs(Zv::Utcb *u);
  static bool is_vfp_trap(Mword hsr) { return (hsr >> 26) == 0x07 && (hsr & 0xf) == 10; }

  // The sender face.
  void deliver_to_receiver(Thread *receiver, bool open_wait) override;
  void drop_from_wait_queue() override { drop_sender(); }
  void apply_label_rules(Label_rule const *rules, int count) override;
  // A dying receiver gives up on this (dequeued) sender: error 6.
  void drop_sender();
  // A vCPU thread p with its vCPU interrupts on takes the message of s at
  // once in its vCPU entry: 5 when p now receives openly from s, else 0.
  // On p's home CPU.
  static int vcpu_ipc_upcall(Thread *p, Sender *s);
  // Takes sender out of receiver's list on the receiver's CPU: 0 it was
  // not queued, 1 removed, 2 the receiver is taking its message now.
  static int dequeue_from_partner(Thread *receiver, Sender *sender);

  // Page-fault IPC to the pager capability in slot pager_index, on behalf
  // of this, the current thread: true when the fault counts as resolved.
  bool send_page_fault_ipc(Mword pager_index, Address pfa, Mword error, long label = -2);
  // Exception IPC with the state of the trap frame f to handler, through
  // a capability with rights; Thread_exc_in_progress is set. Always true.
  bool send_exception_ipc(Kobject_interface *handler, Kernel_entry_frame *f, Mword rights);
  // The exception delivery to the thread's exception handler, or to the
  // thread itself when the handler slot is invalid (the root pager halts).
  bool send_exception(Kernel_entry_frame *f);

  // ------------------------------------------------------------ traps
  // The system-call entry: the invocation named by the frame's selector.
  static void sys_invoke(Kernel_entry_frame *f);
  // The same with the IPC trace around it, as the debugger's settings say.
  static void sys_invoke_logged(Kernel_entry_frame *f);
  // The page-fault trace's entry for a fault of t (the debugger's hook).
  static void log_page_fault(Thread *t, Address pfa, Mword error, Mword pc);
  // handle_page_fault after the page-fault trace: what the trap path
  // calls while page-fault logging is on.
  bool handle_page_fault_logged(Address pfa, Mword error, Mword pc, Kernel_entry_frame *f);
  // A guest abort at pfa with the syndrome error: true when resolved.
  bool handle_page_fault(Address pfa, Mword error, Mword pc, Kernel_entry_frame *f);
  // Any other trap of t, to its exception handler.
  static bool deliver_exception(Thread *t, Kernel_entry_frame *f);
  // The reply capability is used up by the invocation that takes it.
  void clear_reply_partner() { __atomic_store_n(&_reply_partner, 0, __ATOMIC_RELAXED); }

  // Kill: every sender waiting for this thread is dropped.
  void abort_ipc();

  Zv::Utcb *access_utcb() const { return reinterpret_cast<Zv::Utcb *>(_utcb_kernel); }
  Prio_list *sender_list() { return &_sender_list; }
  Sender *rcv_partner() const { return _rcv_partner; }
  // For waits outside the IPC core (semaphores): a partner that names no
  // sender keeps IPC from taking the thread for an open receiver.
  void set_rcv_partner(Sender *s) { _rcv_partner = s; }
  Kernel_entry_frame *rcv_regs() const { return _rcv_regs; }
  Mword reply_partner() const { return __atomic_load_n(&_reply_partner, __ATOMIC_RELAXED); }
  Mword sender_label() const { return _sender_label; }

  // The page-fault message's MR0, and whether a page-fault call's
  // outcome resolves the fault.
  static Mword page_fault_word(Address pfa, Mword error);
  static bool page_fault_resolved(Zv::Msg_tag reply, Mword ipc_error, Mword error, bool canceled);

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
  // A task reference for the vCPU's user mode (bit 0: active), handed
  // over by the caller; the one held before is dropped.
  void set_vcpu_user_space(Mem_space *s, bool active);
  Mem_space *vcpu_user_space() const
  { return reinterpret_cast<Mem_space *>(__atomic_load_n(&_vcpu_user_space, __ATOMIC_RELAXED) & ~Mword(3)); }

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
  // On the home CPU of a thread whose last reference went (arg), not
  // running it: the requests that reached it are answered, it leaves the
  // ready and pending-ready queues, and its block is freed.
  static Mword free_dead(Drq *rq, Context *target, void *arg);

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
  // Inside a user cache maintenance (Mem_op): a kernel data abort there
  // ends the operation instead of the kernel.
  bool in_mem_op() const { return _in_mem_op; }
  void set_in_mem_op(bool in) { _in_mem_op = in; }

protected:
  struct Kernel_kind {};
  // A kernel thread: state 0, no entry frame, the kernel task's space.
  Thread(Ram_quota *q, Kernel_kind);

private:
  // Thread object: the operations of the protocol.
  Zv::Msg_tag sys_control(Task *caller, Zv::Msg_tag tag, Zv::Utcb *utcb);
  Zv::Msg_tag sys_ex_regs(Zv::Msg_tag tag, Zv::Utcb *utcb);
  Zv::Msg_tag sys_switch(Zv::Utcb *utcb);
  Zv::Msg_tag sys_stats(Zv::Utcb *utcb);
  Zv::Msg_tag sys_vcpu_resume(Task *caller, Zv::Msg_tag tag, Zv::Utcb *utcb);
  Zv::Msg_tag sys_register_del_irq(Task *caller, Zv::Msg_tag tag, Zv::Utcb *utcb);
  Zv::Msg_tag sys_modify_senders(Zv::Msg_tag tag, Zv::Utcb *utcb);
  Zv::Msg_tag sys_vcpu_control(Zv::Msg_tag tag, Zv::Utcb *utcb);
  Zv::Msg_tag sys_set_tpidruro(Zv::Msg_tag tag, Zv::Utcb *utcb);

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

  // vCPU (thread_vcpu.cc); the register parts are the board's.
  void vcpu_set_pending(bool pending);
  // The part of an exception's and a page fault's upcall: the vCPU
  // takes the trap when its state word asks for upcalls, and is in
  // kernel mode then with the frame saved.
  enum Vcpu_trap { Vcpu_trap_no, Vcpu_trap_later, Vcpu_trap_taken };
  Vcpu_trap vcpu_take_trap(Kernel_entry_frame *f, Mword upcalls);
  // f leads into the vCPU kernel's entry with psr.
  void vcpu_to_entry(Kernel_entry_frame *f, Mword psr);
  // The frame's way out leads through the upcall trampoline.
  void vcpu_via_trampoline();
  Zv::Msg_tag vcpu_take_user_task(Task *caller, Zv::Vcpu_state *v);
  Zv::Msg_tag vcpu_map_items(Task *caller, Zv::Msg_tag tag, Zv::Utcb *utcb);
  bool vcpu_irq_on_resume(Zv::Vcpu_state *v, Mword saved_state);
  // The registers of the vCPU kernel (after a user task ran), of the user
  // task (on a resume into user mode), and an extended vCPU's start.
  void vcpu_kernel_regs(Zv::Vcpu_state *v);
  void vcpu_user_regs(Zv::Vcpu_state *v);
  void vcpu_init_ext_regs(Zv::Vcpu_ext_state *e);

  void kill_step();
  void adopt_if_parked(unsigned cpu);
  void detach_delete_irq();

  bool take_migration_copy(Migration *m);
  void mark_migration_done(Mword ticket);
  bool carry_out_migration(Migration *m);
  void apply_sched_params(Sched_params const *p);
  // The home CPU's half of a move (the thread not current): Off_current
  // when the CPU's current scheduling context was the thread's, Stayed
  // when a kill keeps the thread where it is.
  enum class Left { Stayed, Off, Off_current };
  Left leave_cpu(Migration const *m);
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

  // ---------------------------------------------------------------- IPC
  // The woken partner p runs at once, or as its priority says.
  void ipc_run_partner(Thread *p, bool at_once);
  // p leaves Thread_transfer and becomes ready (posted when remote).
  void ipc_wake_partner(Thread *p, bool at_once);
  bool ipc_partner_ready(Thread *p, bool *open);
  // The same, or p takes the message in its vCPU upcall.
  bool ipc_receiver_ready(Thread *p, bool *open);
  void ipc_fail_send(Kernel_entry_frame *regs, Mword error);
  void ipc_finish(Thread *partner, bool have_receive, Kernel_entry_frame *regs, Zv::Utcb *utcb);
  // The send to a partner homed on another CPU, run as a handshake there.
  // Failed: the error word is written and the IPC bits are gone. Done: the
  // message is there (Thread_rcv_wait set for a receive phase). Queued:
  // in the partner's sender list. Transfer: the partner waits in
  // Thread_transfer for this thread to transfer (open: to an open wait).
  enum Remote_result { Remote_failed, Remote_done, Remote_queued, Remote_transfer,
                       Remote_transfer_open };
  Remote_result send_remote(Thread *partner, Zv::Msg_tag tag, Mword timeouts, bool have_receive,
                            Kernel_entry_frame *regs);
  struct Remote_handshake
  {
    Zv::Msg_tag tag;
    Thread *sender, *partner;
    bool zero_send_timeout;
    bool have_receive;
    Remote_result result;
  };
  // The DRQ handler of the handshake, on the partner's CPU.
  static Mword remote_handshake(Drq *rq, Context *target, void *arg);
  void exc_state_out(Thread *receiver, Mword rights);
  bool exc_state_in(Zv::Msg_tag tag, Thread *receiver, Mword rights);

  Sender *_rcv_partner = nullptr;      // 0: open wait
  Kernel_entry_frame *_rcv_regs = nullptr;
  Kernel_entry_frame *_snd_regs = nullptr;
  Unsigned8 _sender_rights = 0;
  Unsigned8 _in_mem_op = 0;
  Prio_list _sender_list;

  // Last: the stack must never reach it.
  Mword _stack_canary = Stack_canary;

  static Mem_space *_kernel_space;
  static Per_cpu<Address> _dbg_stack;
  static Per_cpu<Mword> _dbg_depth;
};

// The entry code's trampoline that a killed thread's frame returns to.
extern "C" void thread_kill_trampoline();
// Where a frame redirected by exchange registers "TrExc" returns to: the
// thread reports an exception of class 62 with its continuation.
extern "C" void thread_trigger_exception_trampoline();
// Where an upcall that could not use the trap frame at hand leaves the
// kernel: the thread's registers go to its vCPU state, then it enters its
// vCPU kernel code.
extern "C" void vcpu_upcall_trampoline();
// The IRQ unit's down-cast of a capability's object to the line of an IRQ
// object; null for any other object.
Irq_line *irq_object_line(Kobject_interface *o);
