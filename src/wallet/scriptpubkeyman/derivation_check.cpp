#include <wallet/scriptpubkeyman/derivation_check.h>

#include <utility>

namespace wallet {

namespace {

//! The check of the thread's innermost DerivationCheck (null for none) and
//! the positions counted towards its next run.
thread_local const std::function<void()>* t_derivation_check{nullptr};
thread_local uint32_t t_positions_since_check{0};

} // namespace

DerivationCheck::DerivationCheck(std::function<void()> check)
    : m_check{std::move(check)}, m_previous{t_derivation_check}, m_previous_count{t_positions_since_check}
{
    t_derivation_check = m_check ? &m_check : nullptr;
    t_positions_since_check = 0;
}

DerivationCheck::~DerivationCheck()
{
    t_derivation_check = m_previous;
    t_positions_since_check = m_previous_count;
}

void CountDerivedPosition()
{
    if (!t_derivation_check || ++t_positions_since_check < DERIVATION_CHECK_INTERVAL) return;
    t_positions_since_check = 0;
    (*t_derivation_check)();
}

bool HasDerivationCheck() { return t_derivation_check != nullptr; }

void RunDerivationCheck()
{
    if (t_derivation_check) (*t_derivation_check)();
}

} // namespace wallet
