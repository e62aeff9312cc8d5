// Bounded work: how much a build may walk, and when it stops.
//
// - tick(): the "keep going?" of the builders' loops (both generators, the
//   evaluator's walks, the program writers, the data readers). It costs a
//   counter decrement; every millisecond or so it reads the clock, and every
//   few tens of milliseconds it lets other threads take the interpreter
//   (a server's event loop answers its pings), runs Python's signal handlers
//   (Ctrl-C raises KeyboardInterrupt there) and asks vantel._work whether the
//   work of the current context is to stop (its deadline passed, its server
//   call cancelled: vantel._work.Stopped, a BaseException). Called with the
//   interpreter held, at points where the loop holds its own references.
// - check_model_work(): the loops of each statement of a model counted
//   before any is walked; a statement past kMaxInstances, or a model past
//   the size its context allows (a server call's), is refused.
#pragma once
#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace vantel::work {
namespace nb = nanobind;

namespace detail {
// Units of work left before the clock is read again. Only threads that hold
// the interpreter tick, one at a time: a relaxed load and store suffice.
extern std::atomic<int32_t> countdown;
[[gnu::cold]] void read_clock();
}  // namespace detail

inline void tick(int32_t units = 1) {
    const int32_t left = detail::countdown.load(std::memory_order_relaxed) - units;
    detail::countdown.store(left, std::memory_order_relaxed);
    if (left <= 0) [[unlikely]] detail::read_clock();
}

// The stop point itself, at once: for a caller about to start a long step.
void stop_point();

// The most loop instances one statement (a constraint with its foralls, or
// the objective) may walk, inner loops counted once per outer instance: as
// many as one range may hold.
inline constexpr double kMaxInstances = 100'000'000.0;

// Counts the loops of the objective and of each constraint of `ast` (sums,
// foralls, min/max aggregates, the dexprs expanded into them) and the
// declared variables' columns, before anything is walked. A domain is sized
// from the data and the model (a range's ends, a set's elements, an array of
// sets' largest entry); a range whose ends read outer loop variables is
// sized at their extreme values; a domain that cannot be sized counts 1 (its
// walk still stops at the deadline and at Ctrl-C). Raises SemanticError,
// with the statement's line, for a statement that walks more than
// kMaxInstances instances, and for a model whose columns and instances
// together pass the size limit of the current context
// (vantel._work.size_limit, set by a server for its calls).
void check_model_work(nb::handle ast, nb::handle data);

// The columns of the indexed decision variable `decl` of `ast`, its
// dimensions sized as above; nullopt where one of them cannot be sized.
std::optional<double> declared_columns(nb::handle ast, nb::handle data, nb::handle decl);

}  // namespace vantel::work
