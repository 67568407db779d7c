/*
 * Cuts a batch header into views of the caller's bytes by moving one shared position through three
 * reads, which must therefore follow the order name, size, date. It also turns a size text into a
 * number and puts a local name into the form that is sent.
 */
#include "protocol/batch_header.h"

#include "platform/program_state.h"
#include "protocol/transfer_files.h"

namespace qmx {

namespace {

// The field at `pos`, which moves past it and the character that ended it.
std::string_view NextField(const uint8_t* data, size_t count, size_t& pos, bool blankEnds,
                           size_t max) {
    const size_t start = pos;
    while (pos < count && data[pos] != 0 && !(blankEnds && data[pos] == ' ') &&
           pos - start < max)
        ++pos;
    const std::string_view field(reinterpret_cast<const char*>(data) + start, pos - start);
    // Stepping only while inside the data keeps pos at or below count, so after a header that ends
    // early the later reads start at the end and give empty fields.
    if (pos < count) ++pos;
    return field;
}

}  // namespace

BatchHeaderFields SplitBatchHeader(const uint8_t* data, size_t count, size_t textMax) {
    size_t pos = 0;
    BatchHeaderFields fields;
    fields.name = NextField(data, count, pos, false, SIZE_MAX);
    if (fields.name.size() > kHeaderNameMax) fields.name = fields.name.substr(0, kHeaderNameMax);
    fields.size = NextField(data, count, pos, true, textMax);
    fields.date = NextField(data, count, pos, true, textMax);
    return fields;
}

int64_t DecimalSize(std::string_view text) {
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        // The test comes before the multiplication, which could overflow. INT64_MAX is itself
        // above the bound, so further digits leave it there.
        value = value > (INT64_MAX - 9) / 10 ? INT64_MAX : value * 10 + (c - '0');
    }
    if (value > Program().largestFile && !Program().refuseLargerOffers) return 0;
    return value;
}

std::string HeaderFormOfName(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '\\') c = '/';
    }
    return out;
}

}  // namespace qmx
