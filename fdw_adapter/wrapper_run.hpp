// One run of a plan (a scan or a modification) and the wrapper it works
// through, shared by the scan and modification executions: which instance
// the run uses, and what happens to it when the run ends early.
#pragma once

#include <memory>

#include "core/interface.hpp"
#include "fdw_adapter/catalog_cache.hpp"
#include "fdw_adapter/instance.hpp"
#include "fdw_adapter/pg/base.hpp"

namespace ostrel {

// `State` is a planning state (FdwState, FdwModifyState) with a `wrapper`
// and a `wrapper_user` naming the run that uses it. A run of a kept plan can
// start while another run of the same plan is still inside its wrapper (a
// function called by the query runs the same cached statement), so a run
// that finds the state's wrapper taken gets an instance of its own.
//
// Runs live in the executor's query memory and are destroyed with it, at the
// end of the query or in the server's clean-up of a failed one, whether or
// not the plan is kept. A run destroyed with its wrapper's work begun and not
// ended abandons that work, so that the plan's wrapper holds nothing open
// for the plan's remaining life.
template <typename State>
struct WrapperRun {
    WrapperRun() = default;
    WrapperRun(const WrapperRun&) = delete;
    WrapperRun& operator=(const WrapperRun&) = delete;
    ~WrapperRun() {
        abandon();
        release_wrapper();
    }

    // Uses the state's wrapper when it is free, else a new instance of the
    // table's server.
    void take_wrapper(Oid relid) {
        if (state->wrapper_user == nullptr) {
            state->wrapper_user = this;
            wrapper = state->wrapper.get();
            return;
        }
        own_wrapper = create_fdw_instance_from_server_id(foreign_table_entry(relid).server_id);
        wrapper = own_wrapper.get();
    }

    // Lets the next run use the state's wrapper.
    void release_wrapper() noexcept {
        if (state && state->wrapper_user == this) state->wrapper_user = nullptr;
    }

    // Has the wrapper release what work that will not end holds.
    void abandon() noexcept {
        if (!begun) return;
        begun = false;
        wrapper->abandon();
    }

    // Kept alive for as long as this run: an aborted query may release its
    // plan before the executor's memory goes.
    std::shared_ptr<State> state;
    // The wrapper this run works through: the state's own instance when no
    // other run was using it at begin, otherwise `own_wrapper`, which lives
    // as long as this run.
    ForeignDataWrapper* wrapper = nullptr;
    std::unique_ptr<ForeignDataWrapper> own_wrapper;
    // From the call of the wrapper's begin step until its end step returns.
    bool begun = false;
};

}  // namespace ostrel
