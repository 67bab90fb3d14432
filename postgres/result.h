// One statement's result (a PGresult), read by row and column as text,
// numbers and nulls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

typedef struct pg_result PGresult;

namespace kalvex::postgres {

class Result {
  public:
    explicit Result(PGresult* result) : result_(result) {}
    ~Result();
    Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    Result& operator=(Result&& other) noexcept;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    int Rows() const;
    // Rows the statement changed (INSERT, UPDATE, DELETE).
    std::int64_t Changed() const;
    bool IsNull(int row, int column) const;
    std::string Text(int row, int column) const;
    // Throws std::invalid_argument when the value is not a whole number.
    std::int64_t Integer(int row, int column) const;
    std::optional<std::int64_t> OptionalInteger(int row, int column) const;
    double Real(int row, int column) const;

  private:
    PGresult* result_;
};

}  // namespace kalvex::postgres
