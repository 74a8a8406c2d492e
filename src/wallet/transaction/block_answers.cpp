#include <wallet/transaction/block_answers.h>

#include <node/interfaces/chain.h>

#include <optional>

namespace wallet {

BlockAnswers::Answer BlockAnswers::Ask(interfaces::Chain& chain, const uint256& hash)
{
    Answer answer;
    bool active{false};
    int height{0};
    if (!chain.findBlock(hash, interfaces::FoundBlock().height(height).inActiveChain(active))) return answer;
    if (active) {
        answer.in_active_chain = true;
        answer.height = height;
        return answer;
    }
    const std::optional<int> tip_height = chain.getTipHeight();
    if (!tip_height || height > *tip_height) return answer;
    // The tip may have reached the block since it was looked up: passed by
    // only when the active chain still does not hold it.
    if (chain.findBlock(hash, interfaces::FoundBlock().inActiveChain(active)) && active) {
        answer.in_active_chain = true;
        answer.height = height;
        return answer;
    }
    answer.passed_by = true;
    return answer;
}

const BlockAnswers::Answer& BlockAnswers::Lookup(interfaces::Chain& chain, const uint256& hash)
{
    auto it = m_answers.find(hash);
    if (it == m_answers.end()) it = m_answers.emplace(hash, Ask(chain, hash)).first;
    return it->second;
}

} // namespace wallet
