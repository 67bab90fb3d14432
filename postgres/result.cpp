// Reading a PGresult.
#include "postgres/result.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <stdexcept>

namespace kalvex::postgres {

Result::~Result() {
    if (result_ != nullptr) {
        PQclear(result_);
    }
}

Result& Result::operator=(Result&& other) noexcept {
    // Without this test a self-move would clear the result and then keep the dangling pointer.
    if (this != &other) {
        if (result_ != nullptr) {
            PQclear(result_);
        }
        result_ = other.result_;
        other.result_ = nullptr;
    }
    return *this;
}

int Result::Rows() const {
    return PQntuples(result_);
}

std::int64_t Result::Changed() const {
    const char* text = PQcmdTuples(result_);
    // libpq gives "" for a command that has no row count, such as CREATE TABLE; that reads as 0.
    return text[0] == '\0' ? 0 : std::strtoll(text, nullptr, 10);
}

bool Result::IsNull(int row, int column) const {
    return PQgetisnull(result_, row, column) != 0;
}

std::string Result::Text(int row, int column) const {
    // A NULL comes back as "", the same as an empty string; only IsNull tells them apart.
    return std::string(PQgetvalue(result_, row, column),
                       static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

std::int64_t Result::Integer(int row, int column) const {
    const char* text = PQgetvalue(result_, row, column);
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // The whole text must be digits with an optional sign: "12a" throws, and so does a NULL, which
    // arrives as "".
    if (end == text || *end != '\0') {
        throw std::invalid_argument(std::string("not a whole number: ") + text);
    }
    return value;
}

std::optional<std::int64_t> Result::OptionalInteger(int row, int column) const {
    // Tested first because Integer would throw on a NULL.
    if (IsNull(row, column)) {
        return std::nullopt;
    }
    return Integer(row, column);
}

double Result::Real(int row, int column) const {
    // Unlike Integer this never throws: a NULL or text that is no number gives 0.
    return std::strtod(PQgetvalue(result_, row, column), nullptr);
}

}  // namespace kalvex::postgres
