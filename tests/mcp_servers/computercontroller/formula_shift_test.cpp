#include "mcp_servers/computercontroller/xlsx/formula_shift.hpp"

#include <gtest/gtest.h>

namespace nuvex::mcp_servers::computercontroller::xlsx {
namespace {

TEST(ShiftFormula, MovesRelativePartsAndLeavesTheRest) {
  struct Case {
    const char* formula;
    long long rows, cols;
    const char* moved;
  };
  for (const Case& c : {
           Case{"A1*2", 1, 0, "A2*2"},
           Case{"$A$1+A$1+$A1", 2, 1, "$A$1+B$1+$A3"},
           Case{"SUM(A1:B2)/LOG10(C3)", 1, 1, "SUM(B2:C3)/LOG10(D4)"},
           Case{"\"A1\"&A1&'Q1 Sheet'!C3", 1, 0, "\"A1\"&A2&'Q1 Sheet'!C4"},
           Case{"Sheet2!A:A+SUM(1:1)", 1, 1, "Sheet2!B:B+SUM(2:2)"},
           Case{"Table1[Col1]+[1]Other!A1", 1, 0, "Table1[Col1]+[1]Other!A2"},
           Case{"A2-1.5E3+TRUE", -1, 0, "A1-1.5E3+TRUE"},
           Case{"A1+B2", -1, 0, "#REF!+B1"},
           Case{"XFD1", 0, 1, "#REF!"},
           Case{"my_A1+A1", 1, 0, "my_A1+A2"},
       }) {
    EXPECT_EQ(shift_formula(c.formula, c.rows, c.cols), c.moved) << c.formula;
  }
}

}  // namespace
}  // namespace nuvex::mcp_servers::computercontroller::xlsx
