// Lifetime of the states that plans carry (scan and modification states).
//
// A state is made while a relation is planned and used whenever a plan made
// then is executed or explained, which can be long after the next planning of
// the same table: a self-join plans two scans of one table before either
// plan exists, prepared statements and procedural-language functions keep
// plans, cursors stay open across other queries. So a state is shared, and
// each holder keeps it alive through a reference bound to a memory context:
//   - the table's context ("Dizuvori_scan_<oid>" / "Dizuvori_modify_<oid>"),
//     until that context is next reset, i.e. the table is planned again,
//     or deleted after the table has been dropped (memctx.hpp);
//   - the planner's memory while the relation is being planned;
//   - every copy of the plan: the plan's private list carries a node whose
//     copies each take a reference in the memory context they are copied
//     into, dropped when that context goes (the server keeps plans by
//     copying them into their own contexts). The plan first made shares the
//     planner's reference when it is made in the same memory, as it is
//     unless the server changes contexts between the two callbacks.
// The state is destroyed when the last reference goes, so no plan can reach a
// freed state and memory stays bounded by the plans that are still alive.
#pragma once

#include <memory>

#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/declarations.hpp"

namespace ostrel {

// One reference to a state, in the memory of the context that holds it.
using StateHolder = std::shared_ptr<void>;

// Keeps `state` alive at least until `context` is next reset or deleted.
// The reference lives in `context`'s memory and goes with it.
StateHolder* hold_in_context(MemoryContext context, std::shared_ptr<void> state);

// What a plan's private list is made of: the name of the node type that
// carries the state (registered with the server once), and a reference held
// in the memory context the list is made in, which the list's node then owns.
struct PlanStateRef {
    const char* node_name;
    StateHolder* holder;
};
PlanStateRef plan_state_ref(StateHolder* holder_in_current_context);

// The slots of the private list of a plan that carries a state (a scan's
// fdw_private, a modification's fdw_private).
enum PlanPrivateSlot : int {
    // An int8 Const holding the state's address: what execution reads.
    kPrivateStateAddress = 0,
    // The StateRefNode that keeps the state alive as long as this copy of
    // the plan; copied, compared and freed with the plan, never read.
    kPrivateStateReference = 1,
    kPrivateSlots
};

// The private list of a plan that carries a state, slot by slot as above.
// Made in the current context. Server calls only, which raise the server's
// errors: the caller makes it under the guard of the rest of its plan node.
List* state_private_list(const PlanStateRef& ref);

// The same list for `state`, with a new reference in the current context;
// guarded.
List* make_state_private_list(std::shared_ptr<void> state);

// The state's address from the kPrivateStateAddress slot of such a list. A
// list without that slot, a null constant or an address of 0 is an
// InternalFailure.
void* state_address_from_private_list(List* private_list);

// The state a plan's private list carries, as the type that made it.
template <typename State>
State* state_from_private_list(List* private_list) {
    return static_cast<State*>(state_address_from_private_list(private_list));
}

}  // namespace ostrel
