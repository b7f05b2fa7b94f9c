// The plan-carried references that keep scan and modification states alive.
#include "fdw_adapter/plan_state.hpp"

#include <cinttypes>
#include <cstdio>

#include "core/error.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/memctx.hpp"
#include "fdw_adapter/module.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/list.hpp"

extern "C" {
#include "catalog/pg_type.h"
#include "nodes/extensible.h"
#include "nodes/makefuncs.h"
#include "nodes/primnodes.h"
}

namespace ostrel {

// A reference in the context's own memory, dropped when the context is
// reset or deleted: no heap allocation per reference.
StateHolder* hold_in_context(MemoryContext context, std::shared_ptr<void> state) {
    return construct_in_context<StateHolder>(context, std::move(state));
}

namespace {

// An extensible node in a plan's private list; each copy owns one reference.
struct StateRefNode {
    ExtensibleNode base;  // first: the server treats the node as an ExtensibleNode
    StateHolder* holder;  // in the memory of the context the node lives in
};

void copy_state_ref(ExtensibleNode* target, const ExtensibleNode* source) {
    pg::callback_frame([&] {
        const auto* from = reinterpret_cast<const StateRefNode*>(source);
        auto* to = reinterpret_cast<StateRefNode*>(target);
        // copyObject allocates the copy in the current context: so does the reference.
        to->holder = hold_in_context(CurrentMemoryContext, *from->holder);
    });
}

bool equal_state_ref(const ExtensibleNode* a, const ExtensibleNode* b) {
    return reinterpret_cast<const StateRefNode*>(a)->holder->get() ==
           reinterpret_cast<const StateRefNode*>(b)->holder->get();
}

void out_state_ref(StringInfo out, const ExtensibleNode* node) {
    // Called by the server (nodeToString): a failed append must come back as
    // the server's error, not as an exception through the server's frames.
    pg::callback_frame([&] {
        char text[64];
        std::snprintf(text, sizeof text, " :state 0x%" PRIxPTR,
                      reinterpret_cast<uintptr_t>(reinterpret_cast<const StateRefNode*>(node)->holder->get()));
        pg::guarded(appendStringInfoString, out, static_cast<const char*>(text));
    });
}

void read_state_ref(ExtensibleNode* node) {
    // An address means nothing in another process; such a plan cannot be read back.
    pg::callback_frame([] { throw InternalFailure("a plan carrying ostrel state cannot be read back from text"); });
}

// Registered once per process, before the first node is made.
const char* state_ref_node_name() {
    static const ExtensibleNodeMethods methods = {adapter_module().state_node_name,
                                                  sizeof(StateRefNode),
                                                  copy_state_ref,
                                                  equal_state_ref,
                                                  out_state_ref,
                                                  read_state_ref};
    static bool registered = false;
    if (!registered) {
        pg::guarded(RegisterExtensibleNodeMethods, &methods);
        registered = true;
    }
    return methods.extnodename;
}

}  // namespace

PlanStateRef plan_state_ref(StateHolder* holder_in_current_context) {
    return PlanStateRef{state_ref_node_name(), holder_in_current_context};
}

List* state_private_list(const PlanStateRef& ref) {
    Const* constant = makeConst(INT8OID, -1, InvalidOid, 8, PointerGetDatum(ref.holder->get()), false, true);
    auto* node = reinterpret_cast<StateRefNode*>(newNode(sizeof(StateRefNode), T_ExtensibleNode));
    node->base.extnodename = ref.node_name;
    node->holder = ref.holder;
    static_assert(kPrivateStateAddress == 0 && kPrivateStateReference == 1 && kPrivateSlots == 2,
                  "the list is made in slot order");
    return list_make2(constant, node);
}

List* make_state_private_list(std::shared_ptr<void> state) {
    // The node's reference first, so that the list never holds a node without one.
    const PlanStateRef ref = plan_state_ref(hold_in_context(CurrentMemoryContext, std::move(state)));
    return pg::guarded([](const PlanStateRef* made) { return state_private_list(*made); }, &ref);
}

void* state_address_from_private_list(List* private_list) {
    ensure(private_list != NIL && list_length(private_list) > kPrivateStateAddress,
           "the state pointer must not be null");
    Node* slot = pg::list_of<Node>(private_list)[kPrivateStateAddress];
    ensure(slot != nullptr && IsA(slot, Const), "the plan's private data holds no state constant");
    const Const* constant = reinterpret_cast<const Const*>(slot);
    ensure(!constant->constisnull, "the plan's state constant is null");
    void* address = DatumGetPointer(constant->constvalue);
    ensure(address != nullptr, "the state pointer must not be null");
    return address;
}

}  // namespace ostrel
