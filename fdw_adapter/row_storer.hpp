// What a scan hands back to the server: the rows a wrapper returns, stored in
// the scan's slot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/interface.hpp"
#include "pg.hpp"

namespace ostrel {

// Stores a wrapper's rows in a scan slot as virtual tuples: each non-dropped
// attribute gets the cell of the same name (the first one, when a row names a
// column twice) converted to the attribute's type, or NULL when the row has no
// cell for it. Values are allocated in the current memory context (the
// executor's per-tuple memory during a fetch). A cell that the attribute's
// type cannot hold is an error (HV004); text that is not valid in the server
// encoding is the server's error. Either is raised for the first such
// attribute in attribute order.
//
// Made once per execution of a scan for its slot's descriptor: the attribute
// of a name is looked up when the name first appears at a position of the
// rows, so rows whose names come in the same order cost one comparison of
// names per cell.
class RowStorer {
public:
    explicit RowStorer(TupleDesc desc);

    void store(const Row& row, TupleTableSlot* slot);

    // How a cell becomes a value of an attribute's type (decided per
    // attribute when the storer is made).
    enum class Conversion : std::uint8_t;

private:
    // The attribute index of `name`, or -1 when no live attribute has it.
    int attribute_of(const std::string& name) const;

    struct NamedAttribute {
        std::string name;
        int index = -1;
    };
    std::vector<NamedAttribute> attributes_;   // the non-dropped attributes
    std::vector<Conversion> conversions_;      // per attribute
    std::vector<NamedAttribute> by_position_;  // per row position: the name seen last and its attribute
    std::vector<int> position_of_;             // per attribute: the row position of its cell in this row, or -1
    // The number of row positions position_of_ was made for, from the
    // names in by_position_; none before the first row.
    std::size_t mapped_positions_ = static_cast<std::size_t>(-1);
};

}  // namespace ostrel
