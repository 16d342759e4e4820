/*
 * Reading table rows value by value for the stores, and binding record values to statement
 * parameters. Each RowReader read goes through take, which checks the column's SQLite type under
 * the chosen Check mode. The column index advances whether or not the check passes, so later reads
 * stay aligned. Only the first failure is kept, as a text built by fail that names the table and
 * the row. Option lists travel as JSON text: BindValue writes them with WriteEnum, and Read parses
 * them back through EnumFromColumn.
 */
#include "core/rows.h"

#include "core/json.h"
#include "core/models_json.h"

namespace velmora::core {
namespace {

const char* typeName(int type) {
  switch (type) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return "целое число";
    case SQLITE_FLOAT: return "дробное число";
    case SQLITE_TEXT: return "текст";
    default: return "двоичные данные";
  }
}

}  // namespace

int64_t RowReader::Int() {
  // Int takes only INTEGER, Real takes FLOAT or INTEGER, Text takes only TEXT. On a failed check
  // the column still advances and a zero value is returned.
  return take(SQLITE_INTEGER, SQLITE_INTEGER, "целого числа", "int64") ? s_.Int(col_++) : (col_++, 0);
}

double RowReader::Real() {
  return take(SQLITE_FLOAT, SQLITE_INTEGER, "числа", "float64") ? s_.Real(col_++) : (col_++, 0.0);
}

std::string RowReader::Text() {
  return take(SQLITE_TEXT, SQLITE_TEXT, "текста", "string") ? s_.Text(col_++) : (col_++, std::string());
}

void RowReader::Read(std::optional<std::vector<EnumOpt>>& v) {
  // The column is kept before Text advances it, so an unparsable list is reported against its own
  // column.
  int column = col_;
  std::string text = Text();
  if (error_) return;
  auto options = EnumFromColumn(text);
  if (!options) {
    fail(column, options.error().text);
    return;
  }
  v = std::move(*options);
}

// The library's texts for a NULL are those its callers have always reported.
bool RowReader::take(int type, int alsoType, const char* want, const char* goType) {
  // After the first failure, no further column is checked and every read returns zero.
  if (error_) return false;
  int got = s_.Type(col_);
  if (check_ == Check::NullsOnly) {
    if (got != SQLITE_NULL) return true;
    error_ = Error{"sql: Scan error on column index " + std::to_string(col_) + ": converting NULL to " + goType +
                   " is unsupported"};
    return false;
  }
  // Under Types, any other storage class fails, a NULL included, as "NULL вместо …".
  if (got == type || got == alsoType) return true;
  fail(col_, std::string(typeName(got)) + " вместо " + want);
  return false;
}

void RowReader::fail(int column, const std::string& problem) {
  // The row is named by the owner when one was given, else by "id=N" when column 0 is an integer
  // id; otherwise only the table is named.
  std::string where = table_;
  if (!owner_.empty()) {
    where += " ";
    where += owner_;
  } else if (s_.ColumnName(0) == "id" && s_.Type(0) == SQLITE_INTEGER) {
    where += " id=" + std::to_string(s_.Int(0));
  }
  error_ = Error{"повреждена запись " + where + ": в столбце " + s_.ColumnName(column) + " " + problem};
}

void BindValue(sqlite::Statement& s, int index, const std::string& v) { s.Bind(index, std::string_view(v)); }
void BindValue(sqlite::Statement& s, int index, int64_t v) { s.Bind(index, v); }
void BindValue(sqlite::Statement& s, int index, int32_t v) { s.Bind(index, v); }
void BindValue(sqlite::Statement& s, int index, uint16_t v) { s.Bind(index, int64_t{v}); }
void BindValue(sqlite::Statement& s, int index, double v) { s.Bind(index, v); }
void BindValue(sqlite::Statement& s, int index, bool v) { s.Bind(index, v); }
// An absent flag is stored as true.
void BindValue(sqlite::Statement& s, int index, const std::optional<bool>& v) { s.Bind(index, v.value_or(true)); }

void BindValue(sqlite::Statement& s, int index, const std::optional<std::vector<EnumOpt>>& v) {
  JsonWriter w;
  WriteEnum(w, v);
  s.Bind(index, std::string_view(w.str()));
}

}  // namespace velmora::core
