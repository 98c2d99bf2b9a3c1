/*
 * A minimal query object. Open runs SQL once through its connection, binds each registered field
 * to a column by case-insensitive name, and keeps the rows; fields read their value from the first
 * row only. Field and query point at each other through raw pointers, and each side detaches when
 * it is re-pointed or destroyed.
 */
#include "db/Query.h"

#include <algorithm>

namespace tarpelo::db {

// Moves the field from the old query's list to the new one and unbinds its column until the next
// Open. A field attached to an already open query keeps column -1 and reads as null.
void TField::SetDataSet(TFDQuery* query) {
    if (dataSet_ == query) return;
    if (dataSet_) {
        auto& list = dataSet_->fields_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    dataSet_ = query;
    column_ = -1;
    if (query) query->fields_.push_back(this);
}

String TField::AsWideString() const {
    const std::optional<String>* value = dataSet_ ? dataSet_->Value(column_) : nullptr;
    return value && *value ? **value : String();
}

bool TField::IsNull() const {
    const std::optional<String>* value = dataSet_ ? dataSet_->Value(column_) : nullptr;
    return !value || !*value;
}

TFDQuery::~TFDQuery() {
    // Fields owned elsewhere (by the module) may outlive the query.
    for (TField* field : fields_) field->dataSet_ = nullptr;
}

// Returns null when the query is closed, has no rows, or the field is unbound. Otherwise the
// column must be below the row's width, as Open's binding ensures.
const std::optional<String>* TFDQuery::Value(int column) const {
    if (!active_ || rows_.Rows.empty() || column < 0) return nullptr;
    return &rows_.Rows.front()[static_cast<size_t>(column)];
}

void TFDQuery::Open() {
    if (active_) return;
    if (!Connection) throw EDatabaseError(Name + L": nenhuma conexão definida");
    TRowSet rows = Connection->QueryRows(SQL);
    // Every field is bound before rows_ and active_ change, so a missing column throws with the
    // query still closed.
    for (TField* field : fields_) {
        const auto it = std::find_if(rows.Columns.begin(), rows.Columns.end(),
                                     [&](const String& c) { return SameTextAscii(c, field->FieldName); });
        if (it == rows.Columns.end())
            throw EDatabaseError(Name + L": Campo '" + field->FieldName + L"' não encontrado");
        field->column_ = static_cast<int>(it - rows.Columns.begin());
    }
    rows_ = std::move(rows);
    active_ = true;
}

void TFDQuery::Close() {
    active_ = false;
    rows_ = TRowSet();
}

TField* TFDQuery::FindField(const String& name) const {
    for (TField* field : fields_)
        if (SameTextAscii(field->FieldName, name)) return field;
    return nullptr;
}

TField* TFDQuery::FieldByName(const String& name) const {
    if (TField* field = FindField(name)) return field;
    throw EDatabaseError(Name + L": Campo '" + name + L"' não encontrado");
}

}  // namespace tarpelo::db
