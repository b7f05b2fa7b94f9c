// What a scan hands back to the server: the rows a wrapper returns, stored in
// the scan's slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interface.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/declarations.hpp"

namespace ostrel {

// Stores a wrapper's rows in a scan slot as virtual tuples: each non-dropped
// attribute gets the cell of the same name (the first one, when a row names a
// column twice) converted to the attribute's type, or NULL when the row has no
// cell for it. Values are allocated in the current memory context (the
// executor's per-tuple memory during a fetch). A cell that the attribute's
// type cannot hold is an error (HV004); text that is not valid in the server
// encoding is the server's error. Through store, either is raised for the
// first such attribute in attribute order; through the writer, text is
// checked as it is written and a type that cannot hold a cell is raised by
// end_row for the first such attribute.
//
// Made once per execution of a scan for its slot's descriptor and the
// wrapper's row_columns. Rows stored from a Row cost one comparison of names
// per cell: the attribute of a name is looked up when the name first appears
// at a position of the rows. Rows written by position cost no lookup at all:
// each position's attribute is found when the storer is made.
class RowStorer final : public RowWriter {
public:
    RowStorer(TupleDesc desc, const std::vector<std::string>& columns);

    void store(const Row& row, TupleTableSlot* slot);

    // Whether the wrapper writes its rows by position (it named columns).
    bool writes_by_position() const noexcept { return !targets_.empty(); }
    // A row written by position: begin_row empties the slot's values, the
    // wrapper writes its cells, end_row stores the row in the slot.
    void begin_row(TupleTableSlot* slot);
    void end_row();

    void put_string(std::size_t position, std::string_view value) override;
    void put_i64(std::size_t position, std::int64_t value) override;
    void put_timestamptz(std::size_t position, cell::Timestamptz value) override;
    void put(std::size_t position, const Cell& value) override;
    char* string_room(std::size_t position, std::size_t size) override;
    void put_string_room(std::size_t position, std::size_t size) override;

    // How a cell becomes a value of an attribute's type (decided per
    // attribute when the storer is made).
    enum class Conversion : std::uint8_t;
    // Where the small values of the row being stored are cut from: the rest
    // of a block allocated for this row (none before its first small value).
    struct RowArena {
        char* next = nullptr;
        std::size_t left = 0;
    };

private:
    // The attribute index of `name`, or -1 when no live attribute has it.
    int attribute_of(const std::string& name) const;
    // Where a position of a row written by position goes.
    struct Target {
        int attribute = -1;  // -1: the table has no column of the name
        Conversion conversion;
    };
    Target target_at(std::size_t position) const {
        if (position >= targets_.size()) wrong_position(position);
        return targets_[position];
    }
    [[noreturn]] void wrong_position(std::size_t position) const;
    // Sets an attribute of the row being written, or notes that its type
    // cannot hold the cell (no value).
    void set(int attribute, std::optional<Datum> value, Cell::Kind kind);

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

    // Rows written by position: where each position goes, the slot of the
    // row being written, and the first attribute in attribute order whose
    // type cannot hold what was written (-1: none).
    std::vector<Target> targets_;
    // Per position: the room string_room gave in this row (a varlena, or
    // the scratch buffer for a column that does not take the string) and
    // its size.
    struct Room {
        bool given = false;
        varlena* value = nullptr;  // null: the scratch buffer
        std::size_t size = 0;
    };
    std::vector<Room> rooms_;
    std::size_t open_rooms_ = 0;  // rooms given and not yet put
    RowArena arena_;
    std::string scratch_;
    TupleTableSlot* slot_ = nullptr;
    int unfit_attribute_ = -1;
    Cell::Kind unfit_kind_ = Cell::Kind::Bool;
};

}  // namespace ostrel
