/*
 * Builds human-readable text about pattern matches. `format_pattern_report` takes the overall
 * success rate and PnL from `get_pattern_statistics`, then counts matches per id prefix in one
 * pass. `generate_pattern_report` runs `find_hedge_fund_patterns` and either passes its error
 * through or formats its result. `explain_pattern` picks fixed Russian text blocks by testing the
 * prefix and substrings of the id, and always appends the signature footer.
 */
#include "graph_analyzer/report.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "graph_analyzer/clusters.hpp"

namespace vyr::analyzer {

namespace {

// A float with a fixed count of decimals, ties to even; "NaN", "inf", "-inf" when not finite.
void append_fixed(std::string& out, double value, int decimals) {
    // `to_chars` already writes "inf" and "-inf" for infinities, so only NaN needs its own
    // spelling.
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    // 400 chars hold the widest finite double in fixed notation (309 integer digits, sign and
    // point) plus the one or two decimals used here.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    out.append(buffer, result.ptr);
}

// `find` gives npos when there is no "_", and `substr(0, npos)` then keeps the whole id:
// "LossToWin_3" gives "LossToWin", "Cluster" gives "Cluster".
std::string_view group_key(std::string_view pattern_id) { return pattern_id.substr(0, pattern_id.find('_')); }

// One report block. `key` views into a match's `pattern_id`, so a group must not outlive the span
// it was built from.
struct Group {
    std::string_view key;
    std::size_t count = 0;
    std::size_t successes = 0;
    // -0.0 is the exact identity for addition, so sums equal the plain sum of the PnLs. A group
    // with no outcomes keeps -0.0 and prints as "-0.00".
    double pnl = -0.0;
};

constexpr std::string_view low_confidence =
    "⚠️  НИЗКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ\n"
    "========================================\n"
    "\n"
    "🤔 Что происходит:\n"
    "   • ML ансамбль не уверен в направлении цены (<40%)\n"
    "   • Модели дают противоречивые сигналы\n"
    "   • Рыночная ситуация неоднозначна\n"
    "\n"
    "🚨 Почему это опасно:\n"
    "   • Высокий риск ложного сигнала\n"
    "   • Неопределенность на рынке\n"
    "   • Лучше воздержаться от торговли\n"
    "\n";

constexpr std::string_view low_confidence_stop_loss =
    "💥 Результат:\n"
    "   • Stop Loss был активирован\n"
    "   • Позиция закрыта с убытком\n"
    "   • Подтверждение низкого качества сигнала\n";

constexpr std::string_view low_volatility =
    "😴 РЕЖИМ НИЗКОЙ ВОЛАТИЛЬНОСТИ\n"
    "========================================\n"
    "\n"
    "📊 Рыночная ситуация:\n"
    "   • Цены движутся в узком диапазоне\n"
    "   • Низкая торговая активность\n"
    "   • Рынок 'спит' или консолидируется\n"
    "\n"
    "💭 Что это означает:\n"
    "   • Меньше торговых возможностей\n"
    "   • Но более предсказуемые движения\n"
    "   • Подготовка к возможному прорыву\n"
    "\n"
    "📈 Торговая тактика:\n"
    "   • Можно увеличить размер позиций\n"
    "   • Использовать узкие Stop Loss\n"
    "   • Готовиться к смене режима\n";

constexpr std::string_view high_volatility =
    "🌪️  РЕЖИМ ВЫСОКОЙ ВОЛАТИЛЬНОСТИ\n"
    "========================================\n"
    "\n"
    "📊 Рыночные условия:\n"
    "   • Цены движутся с большой амплитудой\n"
    "   • Повышенная активность трейдеров\n"
    "   • Возможны резкие развороты тренда\n"
    "\n"
    "💰 Торговые последствия:\n"
    "   • Больше возможностей для прибыли\n"
    "   • Но также выше риски\n"
    "   • Нужны более широкие Stop Loss\n"
    "\n"
    "🎯 Стратегические действия:\n"
    "   • Использовать адаптированные модели для высокой волатильности\n"
    "   • Уменьшить размер позиций\n"
    "   • Быстрее фиксировать прибыль\n";

// The high-confidence text is assembled from this head, then a Long or Short part, then, for Long
// only, the take-profit part.
constexpr std::string_view high_confidence_head =
    "🤖 ВЫСОКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ\n"
    "========================================\n"
    "\n";

constexpr std::string_view high_confidence_long =
    "📈 Что происходит:\n"
    "   • ML ансамбль показывает высокую уверенность (>70%) в росте цены\n"
    "   • 300 моделей согласны что нужно покупать\n"
    "   • Рыночные условия благоприятны для длинной позиции\n"
    "\n"
    "💡 Почему это важно:\n"
    "   • Высокая уверенность = более надежный сигнал\n"
    "   • Ансамбль моделей снижает риск ложных сигналов\n"
    "   • Исторически такие сигналы приводят к прибыли\n"
    "\n";

constexpr std::string_view high_confidence_take_profit =
    "🎯 Результат:\n"
    "   • Take Profit был достигнут\n"
    "   • Предсказание ML модели оказалось верным\n"
    "   • Позиция закрыта с прибылью\n";

constexpr std::string_view high_confidence_short =
    "📉 Что происходит:\n"
    "   • ML ансамбль показывает высокую уверенность в падении цены\n"
    "   • Модели предсказывают медвежий тренд\n"
    "   • Условия подходят для короткой позиции\n"
    "\n"
    "💡 Стратегическое значение:\n"
    "   • Возможность заработать на падении рынка\n"
    "   • Защита портфеля от снижения\n"
    "   • Высокая вероятность успеха сделки\n";

constexpr std::string_view recovery =
    "🔄 ВОССТАНОВЛЕНИЕ ПОСЛЕ УБЫТКА\n"
    "========================================\n"
    "\n"
    "📉➡️📈 Паттерн:\n"
    "   • После убыточной сделки следует прибыльная\n"
    "   • Система 'учится' на ошибках\n"
    "   • ML модели адаптируются к изменениям\n"
    "\n"
    "🎯 Значение для стратегии:\n"
    "   • Показывает устойчивость системы\n"
    "   • Способность к восстановлению\n"
    "   • Хороший знак для долгосрочной торговли\n"
    "\n"
    "💪 Психологическая поддержка:\n"
    "   • Убытки - нормальная часть торговли\n"
    "   • Важна способность быстро восстанавливаться\n"
    "   • Доверьтесь системе и процессу\n";

constexpr std::string_view cluster =
    "🕸️  КЛАСТЕР СВЯЗАННЫХ СДЕЛОК\n"
    "========================================\n"
    "\n"
    "🔗 Что обнаружено:\n"
    "   • Группа сделок с похожими характеристиками\n"
    "   • Схожие цены входа, объемы или условия\n"
    "   • Возможно, реакция на одно событие\n"
    "\n"
    "📊 Аналитическая ценность:\n"
    "   • Помогает найти повторяющиеся ситуации\n"
    "   • Выявляет закономерности в торговле\n"
    "   • Улучшает понимание рыночного поведения\n"
    "\n"
    "🎯 Практическое применение:\n"
    "   • Можно оптимизировать стратегию под эти условия\n"
    "   • Использовать для настройки параметров\n"
    "   • Предсказывать будущие похожие ситуации\n";

constexpr std::string_view winning_streak =
    "🔥 СЕРИЯ ПРИБЫЛЬНЫХ СДЕЛОК\n"
    "========================================\n"
    "\n"
    "🎯 Что наблюдается:\n"
    "   • 3 или более прибыльных сделок подряд\n"
    "   • Стратегия работает очень эффективно\n"
    "   • ML модели точно предсказывают рынок\n"
    "\n"
    "🧠 Психологический аспект:\n"
    "   • Может вызвать самоуверенность\n"
    "   • Важно сохранить дисциплину\n"
    "   • Серии заканчиваются - будьте готовы\n"
    "\n"
    "💡 Рекомендации:\n"
    "   • Не увеличивайте риск резко\n"
    "   • Продолжайте следовать стратегии\n"
    "   • Приготовьтесь к возможному drawdown\n";

constexpr std::string_view generic_head =
    "🔍 АНАЛИЗ ТОРГОВОГО ПАТТЕРНА\n"
    "========================================\n"
    "\n";
// The generic text is head, this label, the raw id and a newline, then the tail.
constexpr std::string_view generic_id_label = "📋 Идентификатор паттерна: ";
constexpr std::string_view generic_tail =
    "\n"
    "🤖 Общая информация:\n"
    "   • Это паттерн обнаружен ML системой анализа\n"
    "   • Основан на исторических торговых данных\n"
    "   • Может повторяться в будущем\n"
    "\n"
    "💡 Рекомендации:\n"
    "   • Изучите контекст возникновения паттерна\n"
    "   • Проанализируйте успешность в прошлом\n"
    "   • Учитывайте при принятии торговых решений\n"
    "\n"
    "🔧 Техническая информация:\n"
    "   • Для более детального анализа используйте другие методы GraphAnalyzer\n"
    "   • Рассмотрите статистику паттерна через get_pattern_statistics()\n"
    "   • Изучите связанные узлы и рёбра графа\n";

// Starts with a blank line's worth of newlines and has no trailing newline.
constexpr std::string_view footer = "\n\n⚡ Автоматически сгенерировано VYR GraphAnalyzer";

// Plain byte substring test, case-sensitive; a word matches anywhere in the id, including inside a
// longer word.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// Totals come first, then one block per prefix. Statistic lines appear only when
// `get_pattern_statistics` supplies the key. A success rate of 0.625 prints as "62.5%", a PnL of
// 12.345 as "$12.34" (ties to even), and NaN as "NaN".
std::string format_pattern_report(std::span<const PatternMatch> patterns) {
    const PatternStatistics statistics = get_pattern_statistics(patterns);
    std::string out = "🔍 TRADING PATTERN ANALYSIS REPORT\n";
    // A rule of 50 '=' characters under the title.
    out.append(50, '=');
    out += "\n\n📊 Total Patterns Found: ";
    out += std::to_string(patterns.size());
    out += '\n';
    if (const auto it = statistics.find("success_rate"); it != statistics.end()) {
        out += "✅ Overall Success Rate: ";
        append_fixed(out, it->second * 100.0, 1);
        out += "%\n";
    }
    if (const auto it = statistics.find("total_pnl"); it != statistics.end()) {
        out += "💰 Total Pattern PnL: $";
        append_fixed(out, it->second, 2);
        out += '\n';
    }
    out += '\n';

    // A linear search per match keeps the blocks in order of first appearance. A sorted map would
    // reorder them. The cost is matches times distinct prefixes.
    std::vector<Group> groups;
    for (const PatternMatch& pattern : patterns) {
        const std::string_view key = group_key(pattern.pattern_id);
        auto group = std::ranges::find(groups, key, &Group::key);
        // A new group starts at zero and is counted by the increment just below. Every stored
        // group therefore has `count` at least 1.
        if (group == groups.end()) group = groups.insert(groups.end(), Group{key});
        ++group->count;
        // Matches without an outcome count toward Count but add neither success nor PnL. With 4
        // matches, 2 of them successful and 1 with no outcome, the rate is 2/4 = 50.0%.
        if (pattern.outcome) {
            if (pattern.outcome->success) ++group->successes;
            group->pnl += pattern.outcome->pnl;
        }
    }
    for (const Group& group : groups) {
        out += "🎯 ";
        out += group.key;
        out += " Patterns:\n   Count: ";
        out += std::to_string(group.count);
        out += "\n   Success Rate: ";
        // `count` is never zero here, so the division is defined.
        append_fixed(out, static_cast<double>(group.successes) / static_cast<double>(group.count) * 100.0, 1);
        out += "%\n   Total PnL: $";
        append_fixed(out, group.pnl, 2);
        out += "\n\n";
    }
    return out;
}

// The search writes to `console`. Any `QueryError` it returns is passed on unchanged, and no
// report is built.
std::expected<std::string, QueryError> generate_pattern_report(const GraphAnalyzer& graph, std::FILE* console) {
    auto patterns = find_hedge_fund_patterns(graph, console);
    if (!patterns) return std::unexpected(patterns.error());
    return format_pattern_report(*patterns);
}

// Branch order decides overlaps. "High_Confidence_Vol_Regime" gets the confidence text, because
// that test comes first. "High_Confidence_Long_TP Hit" gives head, Long part and take-profit part.
// A "High" confidence id with neither "Long" nor "Short" gives only the head and the footer.
std::string explain_pattern(std::string_view pattern_id) {
    // Same prefix rule as `group_key`: the text before the first "_", or the whole id.
    const std::string_view first = pattern_id.substr(0, pattern_id.find('_'));
    // Both words must appear, but anywhere and in either order. "Vol" also matches inside longer
    // words such as "Volume".
    const bool volatility_regime = contains(pattern_id, "Vol") && contains(pattern_id, "Regime");
    std::string out;
    // The stop-loss addition needs the exact text "SL Hit", space included.
    if (first == "Low" && contains(pattern_id, "Confidence")) {
        out = low_confidence;
        if (contains(pattern_id, "SL Hit")) out += low_confidence_stop_loss;
    } else if (first == "Low" && volatility_regime) {
        out = low_volatility;
    } else if (first == "High" && contains(pattern_id, "Confidence")) {
        out = high_confidence_head;
        if (contains(pattern_id, "Long")) {
            out += high_confidence_long;
            if (contains(pattern_id, "TP Hit")) out += high_confidence_take_profit;
        } else if (contains(pattern_id, "Short")) {
            out += high_confidence_short;
        }
    } else if (first == "High" && volatility_regime) {
        out = high_volatility;
    } else if (first == "LossToWin") {
        out = recovery;
    } else if (first == "correlation" && contains(pattern_id, "cluster")) {
        out = cluster;
    } else if (first == "WinningStreak") {
        out = winning_streak;
    } else {
        out = generic_head;
        out += generic_id_label;
        out += pattern_id;
        out += '\n';
        out += generic_tail;
    }
    // Every branch, the generic one included, ends with the footer.
    out += footer;
    return out;
}

}  // namespace vyr::analyzer
