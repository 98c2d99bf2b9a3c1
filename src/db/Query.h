// A query over the connection with persistent fields, read as text.
#pragma once

#include <optional>
#include <vector>

#include "core/Components.h"
#include "db/Connection.h"

namespace tarpelo::db {

class TFDQuery;

enum TProviderFlag : unsigned { pfInUpdate = 1, pfInWhere = 2, pfInKey = 4, pfHidden = 8 };

// A column of a query. Kind, size and flags describe the column; values are read as text.
class TField : public TComponent {
public:
    explicit TField(TComponent* owner) : TComponent(owner) {}
    ~TField() override { SetDataSet(nullptr); }
    const wchar_t* ClassName() const override { return L"TField"; }

    String FieldName;
    String Origin;
    int Size = 0;
    unsigned ProviderFlags = pfInUpdate | pfInWhere;
    bool Required = false;

    TFDQuery* DataSet() const { return dataSet_; }
    void SetDataSet(TFDQuery* query);

    // The value in the current row; empty when it is null or there is no current row.
    String AsWideString() const;
    String AsString() const { return AsWideString(); }
    bool IsNull() const;

private:
    friend class TFDQuery;
    TFDQuery* dataSet_ = nullptr;
    int column_ = -1;  // bound when the query opens
};

class TIntegerField : public TField {
public:
    using TField::TField;
    const wchar_t* ClassName() const override { return L"TIntegerField"; }
};

class TFDAutoIncField : public TIntegerField {
public:
    using TIntegerField::TIntegerField;
    const wchar_t* ClassName() const override { return L"TFDAutoIncField"; }
    bool IdentityInsert = false;
};

class TWideStringField : public TField {
public:
    explicit TWideStringField(TComponent* owner) : TField(owner) { Size = 20; }
    const wchar_t* ClassName() const override { return L"TWideStringField"; }
};

// Fixed-point numbers: Precision digits in all, Size of them after the point.
class TBCDField : public TField {
public:
    explicit TBCDField(TComponent* owner) : TField(owner) { Size = 4; }
    const wchar_t* ClassName() const override { return L"TBCDField"; }
    int Precision = 0;
};

class TFMTBCDField : public TField {
public:
    explicit TFMTBCDField(TComponent* owner) : TField(owner) { Size = 8; }
    const wchar_t* ClassName() const override { return L"TFMTBCDField"; }
    int Precision = 0;
};

struct TFDUpdateOptions {
    String KeyFields;
    String AutoIncFields;
};

class TFDQuery : public TComponent {
public:
    explicit TFDQuery(TComponent* owner) : TComponent(owner) {}
    ~TFDQuery() override;
    const wchar_t* ClassName() const override { return L"TFDQuery"; }

    TFDConnection* Connection = nullptr;
    String SQL;
    TFDUpdateOptions UpdateOptions;

    // Runs SQL and keeps its rows, the first one current. Every field must name a column
    // of the result.
    void Open();
    void Close();
    bool Active() const { return active_; }
    bool IsEmpty() const { return !active_ || rows_.Rows.empty(); }
    int RecordCount() const { return active_ ? static_cast<int>(rows_.Rows.size()) : 0; }

    TField* FieldByName(const String& name) const;
    TField* FindField(const String& name) const;
    const std::vector<TField*>& Fields() const { return fields_; }

private:
    friend class TField;
    const std::optional<String>* Value(int column) const;

    std::vector<TField*> fields_;
    TRowSet rows_;
    bool active_ = false;
};

}  // namespace tarpelo::db
