/*
 * Turns an arrow-separated pattern query into conditions and tests every trade against them. The
 * conditions are feature thresholds, trade direction, and exit labels such as take-profit or
 * profitable. parse_pattern_query splits the query into trimmed steps, maps each recognised step
 * to conditions, and fails only on a bad number after ">". match_pattern_query then scores each
 * trade's entry: a trade matches when at least half of the conditions, rounded up, hold. Its match
 * lists the entry, the exit and the later entries of its price group. Numbers go through a strict
 * grammar check before std::from_chars, with out-of-range values resolved by hand.
 */
#include "graph_analyzer/queries.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/saturating.hpp"

namespace vyr::analyzer {

namespace {

// Separates query steps; rewritten_query also turns it into "_to_" when building match ids.
constexpr std::string_view arrow = "→";
// Score added when a direction condition holds. Feature conditions add the absolute feature value
// instead, and exit labels add exit_label_score.
constexpr double direction_score = 0.8;
constexpr double exit_label_score = 0.9;

// UTF-8 forms of the Unicode white-space characters.
constexpr std::array<std::string_view, 25> white_space{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\u0085",       "\u00a0",       "\u1680",       "\u2000",       "\u2001",       "\u2002",
    "\u2003",       "\u2004",       "\u2005",       "\u2006",       "\u2007",       "\u2008",
    "\u2009",       "\u200a",       "\u2028",       "\u2029",       "\u202f",       "\u205f",
    "\u3000",
};

// Strips any listed white-space sequence from the front until none matches, then does the same at
// the back; a text that is all white space ends up empty.
std::string_view trim(std::string_view text) {
    for (bool again = true; again && !text.empty();) {
        again = false;
        for (const std::string_view space : white_space) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                again = true;
                break;
            }
        }
    }
    for (bool again = true; again && !text.empty();) {
        again = false;
        for (const std::string_view space : white_space) {
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                again = true;
                break;
            }
        }
    }
    return text;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Every non-overlapping occurrence of `from`, left to right, replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0;;) {
        const std::size_t found = text.find(from, at);
        if (found == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, found - at));
        out.append(to);
        at = found + from.size();
    }
}

// Only the letters of text are lowered, so lower must already be lowercase: "INF" equals "inf",
// but "inf" does not equal "INF".
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && std::ranges::equal(text, lower, [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a well-formed decimal text that from_chars found out of range:
// infinity when its first significant digit stands at 10^0 or above, else zero.
double out_of_range_value(std::string_view text) {
    std::int64_t leading = 0;  // decimal exponent of the first non-zero digit, before the written exponent
    bool found = false;
    std::size_t i = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        if (found) {
            ++leading;
        } else {
            found = text[i] != '0';
        }
    }
    if (i < text.size() && text[i] == '.') {
        // Each fraction digit up to and including the first non-zero one lowers the exponent:
        // ".05" stops at the 5 with leading -2.
        for (++i; i < text.size() && is_digit(text[i]) && !found; ++i) {
            --leading;
            found = text[i] != '0';
        }
        while (i < text.size() && is_digit(text[i])) ++i;
    }
    std::int64_t exponent = 0;
    if (i < text.size()) {  // 'e' or 'E', then digits
        ++i;
        bool negative = false;
        if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
        for (; i < text.size(); ++i) {
            // The cap keeps the exponent from overflowing on very long digit runs; any cap this
            // large still settles the sign test the same way.
            exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
        }
        if (negative) exponent = -exponent;
    }
    return leading + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// The query with spaces as "_" and arrows as "_to_", as match ids carry it.
std::string rewritten_query(std::string_view query) {
    std::string spaced(query);
    std::ranges::replace(spaced, ' ', '_');
    return replace_all(spaced, arrow, "_to_");
}

// A direction other than 1 or -1 gives an empty name, and no direction condition can hold for it.
std::string_view direction_name(const TradeResult& trade) {
    switch (trade.direction()) {
        case 1: return "Long";
        case -1: return "Short";
        default: return {};
    }
}

// StopLoss and TakeProfit look for the label inside the exit reason's name, while Profitable reads
// pnl > 0. Any other label never fits.
bool exit_fits(const TradeResult& trade, std::string_view label) {
    if (label == "StopLoss" || label == "TakeProfit") return contains(exit_reason_name(trade.exit_reason), label);
    if (label == "Profitable") return trade.pnl > 0.0;
    return false;
}

// The feature's value for trade k: element k of its list, none past the list's end.
std::optional<double> feature_value(const GraphAnalyzer& graph, const std::string& name, std::size_t trade) {
    const std::vector<double>* values = graph.feature(name);
    if (values == nullptr || trade >= values->size()) return std::nullopt;
    return (*values)[trade];
}

// held counts the conditions a trade satisfies; score sums their contributions and later becomes
// the confidence.
struct Tally {
    std::size_t held = 0;
    double score = 0.0;
};

// An entry's only edge to an exit node is its trade's temporal edge, so the exit
// labels and the outcome read the trade itself.
Tally test_entry(const GraphAnalyzer& graph, std::size_t trade, std::span<const PatternCondition> conditions) {
    const TradeResult& t = graph.trades()[trade];
    Tally tally;
    for (const PatternCondition& c : conditions) {
        if (const auto* feature = std::get_if<condition::Feature>(&c)) {
            const auto value = feature_value(graph, feature->name, trade);
            if (value && compare(*value, feature->threshold, feature->op)) {
                ++tally.held;
                tally.score += std::fabs(*value);
            }
        } else if (const auto* direction = std::get_if<condition::Direction>(&c)) {
            const std::string_view side = direction_name(t);
            if (!side.empty() && std::ranges::find(direction->names, side) != direction->names.end()) {
                ++tally.held;
                tally.score += direction_score;
            }
        } else if (const auto* label = std::get_if<condition::ExitLabel>(&c)) {
            if (exit_fits(t, label->label)) {
                ++tally.held;
                tally.score += exit_label_score;
            }
        }
    }
    return tally;
}

// The match of trade k: its entry, its exit, then the later entries of its price
// group (the targets of the entry's edges, in edge order).
PatternMatch build_match(const GraphAnalyzer& graph, std::size_t trade, const Tally& tally,
                         std::string_view query_id) {
    const TradeResult& t = graph.trades()[trade];
    const TradeGroups& groups = graph.price_groups();
    PatternMatch match;
    // Example: trade 3 under query id "Long" gets the id "pattern_entry_3_Long".
    match.pattern_id = "pattern_entry_" + std::to_string(trade);
    match.pattern_id += '_';
    match.pattern_id += query_id;
    match.nodes = NodeIds({entry_id(trade), exit_id(trade)}, groups.members(), groups.slot_of(trade) + 1,
                          groups.group_end(groups.group_of(trade)));
    const bool success = t.pnl > 0.0;
    // The duration uses a saturating subtraction, so extreme timestamps cannot overflow; success
    // is simply pnl > 0.
    match.outcome = PatternOutcome{success, t.pnl, saturating_sub(t.exit_time, t.entry_time),
                                   success ? "Success" : "Failure"};
    // held is at least 1 here, because match_pattern_query only builds a match when held reaches a
    // required count of at least 1. A feature's absolute value can push the ratio above 1, hence
    // the cap.
    double confidence = tally.score / static_cast<double>(tally.held);
    if (!(confidence <= 1.0)) confidence = 1.0;  // capped; NaN counts as full
    match.confidence = std::max(confidence, 0.0);
    match.start_time = t.entry_time;
    match.end_time = t.exit_time;
    return match;
}

}  // namespace

NodeIds::NodeIds(std::vector<std::string> listed, std::shared_ptr<const std::vector<std::size_t>> trades,
                 std::size_t begin, std::size_t end)
    : listed_(std::move(listed)), trades_(std::move(trades)), begin_(begin), end_(std::max(begin, end)) {}

// The listed ids come first; later indices map to the entry ids of the shared trades, starting at
// begin_.
std::string NodeIds::operator[](std::size_t i) const {
    return i < listed_.size() ? listed_[i] : entry_id((*trades_)[begin_ + (i - listed_.size())]);
}

std::vector<std::string> NodeIds::to_vector() const {
    std::vector<std::string> ids;
    ids.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) ids.push_back((*this)[i]);
    return ids;
}

// Equal and NotEqual use a tolerance of 0.001: 0.7005 equals 0.7. A NaN value fails every
// operator, NotEqual included.
bool compare(double value, double threshold, CompareOp op) noexcept {
    switch (op) {
        case CompareOp::Greater: return value > threshold;
        case CompareOp::Less: return value < threshold;
        case CompareOp::Equal: return std::fabs(value - threshold) < 0.001;
        case CompareOp::GreaterEqual: return value >= threshold;
        case CompareOp::LessEqual: return value <= threshold;
        case CompareOp::NotEqual: return std::fabs(value - threshold) >= 0.001;
    }
    return false;
}

// QueryError has a single kind, so the fallback after the switch returns the same text.
std::string_view query_error_text(QueryError error) noexcept {
    switch (error) {
        case QueryError::InvalidNumericValue: return "Invalid numeric value";
    }
    return "Invalid numeric value";
}

// Empty pieces are kept: "a → → b" split on the arrow gives "a", "" and "b", and an empty text
// gives one empty piece.
std::vector<std::string_view> split_query_steps(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t found = text.find(separator, at);
        if (found == std::string_view::npos) {
            parts.push_back(trim(text.substr(at)));
            return parts;
        }
        parts.push_back(trim(text.substr(at, found - at)));
        at = found + separator.size();
    }
}

// The sign is stripped first, so "-inf" becomes negative infinity; a sign before "nan" is dropped.
// Since nothing is trimmed, surrounding spaces make the text fail the grammar.
std::optional<double> parse_query_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // digits [ "." digits ] with at least one digit, then [ ("e" | "E") [sign] digits ]
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponent_start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i == exponent_start) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;

    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // On an out-of-range result from_chars leaves value untouched, so infinity or zero is worked
    // out from the digits, and the sign is applied afterwards.
    if (ec == std::errc::result_out_of_range) {
        value = out_of_range_value(text);
    } else if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return sign * value;
}

// Steps are tested in this order, so the first matching rule wins. A step with "_Confidence_" but
// neither High nor Low is skipped entirely, with no direction added. Unrecognised steps are
// ignored, but a bad number after ">" fails the whole query.
std::expected<std::vector<PatternCondition>, QueryError> parse_pattern_query(std::string_view query) {
    std::vector<PatternCondition> conditions;
    for (const std::string_view step : split_query_steps(query, arrow)) {
        if (contains(step, "_Confidence_")) {
            if (contains(step, "High_Confidence")) {
                // Example: "High_Confidence_Long" yields ML_Confidence > 0.7 plus Direction Long.
                conditions.push_back(condition::Feature{"ML_Confidence", 0.7, CompareOp::Greater});
            } else if (contains(step, "Low_Confidence")) {
                conditions.push_back(condition::Feature{"ML_Confidence", 0.4, CompareOp::Less});
            } else {
                continue;
            }
            if (contains(step, "Long")) {
                conditions.push_back(condition::Direction{{"Long"}});
            } else if (contains(step, "Short")) {
                conditions.push_back(condition::Direction{{"Short"}});
            }
        } else if (contains(step, "_Vol_Regime")) {
            if (contains(step, "High_Vol")) {
                conditions.push_back(condition::Feature{"Volatility_Regime", 0.5, CompareOp::Greater});
            } else if (contains(step, "Low_Vol")) {
                conditions.push_back(condition::Feature{"Volatility_Regime", 0.5, CompareOp::Less});
            }
            if (contains(step, "Profitable_Trade")) conditions.push_back(condition::ExitLabel{"Profitable"});
        } else if (contains(step, ">")) {
            const auto parts = split_query_steps(step, ">");
            // Only "name > number" with exactly one ">" counts; "a > b > c" splits into three
            // parts and is skipped.
            if (parts.size() != 2) continue;
            const auto threshold = parse_query_number(parts[1]);
            if (!threshold) return std::unexpected(QueryError::InvalidNumericValue);
            // Both parts are already trimmed, so "RSI > 70" gives the feature "RSI" with threshold
            // 70.
            conditions.push_back(condition::Feature{std::string(parts[0]), *threshold, CompareOp::Greater});
        } else if (step == "Long" || step == "Short") {
            conditions.push_back(condition::Direction{{std::string(step)}});
        } else if (contains(step, "TP Hit")) {
            conditions.push_back(condition::ExitLabel{"TakeProfit"});
        } else if (contains(step, "SL Hit")) {
            conditions.push_back(condition::ExitLabel{"StopLoss"});
        } else if (contains(step, "Profitable_Trade")) {
            conditions.push_back(condition::ExitLabel{"Profitable"});
        }
    }
    return conditions;
}

std::vector<PatternMatch> match_pattern_query(const GraphAnalyzer& graph, std::span<const PatternCondition> conditions,
                                              std::string_view query) {
    std::vector<PatternMatch> matches;
    // An empty condition list would make the required count zero and match every trade, so it
    // yields no matches instead.
    if (conditions.empty()) return matches;
    // Half the conditions, rounded up: 1 needs 1, 3 need 2, 4 need 2.
    const std::size_t required = (conditions.size() + 1) / 2;
    const std::string query_id = rewritten_query(query);
    for (std::size_t k = 0; k < graph.trades().size(); ++k) {  // the entries, in node order
        const Tally tally = test_entry(graph, k, conditions);
        if (tally.held >= required) matches.push_back(build_match(graph, k, tally, query_id));
    }
    return matches;
}

std::expected<std::vector<PatternMatch>, QueryError> find_patterns(const GraphAnalyzer& graph, std::string_view query) {
    // A parse error is returned as is, and no trade is tested.
    auto conditions = parse_pattern_query(query);
    if (!conditions) return std::unexpected(conditions.error());
    return match_pattern_query(graph, *conditions, query);
}

}  // namespace vyr::analyzer
