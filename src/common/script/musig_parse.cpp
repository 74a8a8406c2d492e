/*
 * Parses a musig() key expression into one MuSigPubkeyProvider per multipath alternative. The text
 * is cut at ')' into the participant list and an optional derivation; participants go through
 * ParsePubkey one by one, and the derivation becomes a list of key paths. Alternatives may come
 * from the participants or from the derivation, not from both, and shorter lists are filled by
 * cloning before the providers are made. On failure error is set and the returned vector is empty.
 */
#include <common/script/musig_parse.h>

#include <common/script/descriptor_scan.h>
#include <common/script/musig_pubkey_provider.h>
#include <util/format/tinyformat.h>
#include <util/strings/string.h>

#include <algorithm>
#include <utility>

namespace {

using Providers = std::vector<std::unique_ptr<PubkeyProvider>>;

// Gives a participant with a single alternative as many as count, by
// cloning (the clones keep its key-expression index).
void CloneUpTo(Providers& alternatives, size_t count)
{
    // Needs at least one entry to clone; the caller has already refused empty lists.
    while (alternatives.size() < count)
        alternatives.push_back(alternatives.front()->Clone());
}

} // namespace

std::vector<std::unique_ptr<PubkeyProvider>> ParseMuSigPubkey(uint32_t& key_exp_index,
                                                              std::span<const char> sp,
                                                              ParseScriptContext ctx,
                                                              FlatSigningProvider& out, std::string& error)
{
    // Filled only by make, after the last check, so every error return hands back an empty vector.
    Providers ret;
    if (ctx != ParseScriptContext::P2TR) {
        error = "musig() is only allowed in tr() and rawtr()";
        return ret;
    }
    // The separator stays with the left piece, so MatchCall still sees the closing parenthesis:
    // "musig(A,B)/0/1" gives "musig(A,B)" and "/0/1".
    const auto pieces = SplitText<std::span<const char>>(sp, ")", /*include_sep=*/true);
    if (pieces.size() > 2) {
        error = "Too many ')' in musig() expression";
        return ret;
    }
    std::span<const char> inner = pieces[0];
    if (!MatchCall("musig", inner)) {
        error = "Invalid musig() expression";
        return ret;
    }
    if (inner.empty()) {
        error = "musig(): Must contain key expressions";
        return ret;
    }

    std::vector<Providers> participants;
    bool any_ranged = false;
    bool all_vip32 = true;
    size_t max_alternatives = 0;
    while (true) {
        // Every participant is aggregated at every expansion: a bound keeps
        // one text from asking for unbounded work.
        if (participants.size() == MAX_MUSIG_PARTICIPANTS) {
            error = tinyformat::FormatToString("musig(): Must contain at most %u key expressions",
                                               MAX_MUSIG_PARTICIPANTS);
            return ret;
        }
        const std::span<const char> expr = TakeExpression(inner);
        Providers alternatives = ParsePubkey(key_exp_index, expr, ParseScriptContext::MUSIG, out, error);
        if (alternatives.empty()) {
            error = tinyformat::FormatToString("musig(): %s", error);
            return ret;
        }
        // Both flags are sticky: one ranged participant sets any_ranged and one that is not VIP32
        // clears all_vip32 for good. Only the first alternative is asked.
        if (!any_ranged) any_ranged = alternatives.front()->IsRange();
        if (all_vip32) all_vip32 = alternatives.front()->IsVIP32();
        max_alternatives = std::max(max_alternatives, alternatives.size());
        participants.push_back(std::move(alternatives));
        // Tested before the comma is consumed, so a trailing comma starts another round with an
        // empty expression instead of ending the list.
        if (inner.empty()) break;
        if (!ConsumeLiteral(",", inner)) {
            error = tinyformat::FormatToString("musig(): expected ',', got '%c'", inner.front());
            return ret;
        }
    }

    DeriveType derive = DeriveType::NON_RANGED;
    std::vector<KeyPath> paths;
    if (pieces.size() == 2 && !pieces[1].empty() && pieces[1].front() == '/') {
        if (!all_vip32) {
            error = "musig(): derivation requires all participants to be xpubs or xprvs";
            return ret;
        }
        if (any_ranged) {
            error = "musig(): Cannot have ranged participant keys if musig() also has derivation";
            return ret;
        }
        // The marker is not kept: the derivation always prints "h".
        bool scratch_apostrophe = false;
        auto items = SplitText<std::span<const char>>(pieces[1], "/");
        derive = ParseDeriveType(items, scratch_apostrophe);
        if (derive == DeriveType::HARDENED_RANGED) {
            error = "musig(): Cannot have hardened child derivation";
            return ret;
        }
        bool has_hardened = false;
        if (!ParseDescriptorKeyPath(items, paths, scratch_apostrophe, error, /*allow_multipath=*/true,
                                    has_hardened)) {
            error = "musig(): " + error;
            return ret;
        }
        if (has_hardened) {
            error = "musig(): cannot have hardened derivation steps";
            return ret;
        }
    } else {
        // One empty path, so that paths.at(0) exists for make.
        paths.emplace_back();
    }

    // The MuSig2 expression for alternative i of every participant and path j.
    auto make = [&](size_t i, size_t j) {
        // Moves alternative i out of every participant, so each i can be used only once.
        // paths.at(j) stays in place and can serve several calls.
        Providers chosen;
        chosen.reserve(participants.size());
        for (Providers& alternatives : participants)
            chosen.push_back(std::move(alternatives.at(i)));
        ret.push_back(
            std::make_unique<MuSigPubkeyProvider>(key_exp_index, std::move(chosen), paths.at(j), derive));
    };
    if (max_alternatives == 1) {
        // musig(A,B)/<0;1> has two paths: A and B are each cloned up to two, and provider i takes
        // path i. With a single path the originals are used as they are.
        if (paths.size() > 1) {
            for (Providers& alternatives : participants)
                CloneUpTo(alternatives, paths.size());
        }
        for (size_t i = 0; i < paths.size(); ++i)
            make(i, i);
    } else {
        if (paths.size() > 1) {
            error = "musig(): Cannot have multipath participant keys if musig() is also multipath";
            return ret;
        }
        // musig(A/<0;1>,B) clones B up to two and yields two providers, both with path 0. Lists of
        // 2 and 3 cannot be paired and are refused.
        for (Providers& alternatives : participants) {
            if (alternatives.size() == 1) {
                CloneUpTo(alternatives, max_alternatives);
            } else if (alternatives.size() != max_alternatives) {
                error = "musig(): Multipath derivation paths have mismatched lengths";
                return ret;
            }
        }
        for (size_t i = 0; i < max_alternatives; ++i)
            make(i, 0);
    }
    // Raised once, after all providers are made: the alternatives of one musig() share an index,
    // namely the value key_exp_index held once the participants were parsed.
    ++key_exp_index;
    return ret;
}
