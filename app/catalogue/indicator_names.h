// Display names of the indicator columns of the daily indicator tables, as the strategy editor
// shows them to the user.
#pragma once

#include <array>

#include "common/jsonio.h"

namespace app {

struct ColName {
    const char* column;   // the column name in the indicator tables
    const char* display;  // the name shown to the user
};

// The fixed table, in the order the page lists it.
extern const std::array<ColName, 57> colnames;

// The same table as a JSON object (column name -> display name, in table order).
cf::json ticknames();

}  // namespace app
