#include <util/names/option_docs.h>

const std::vector<std::string> TestOptionDocs{
    "recycle (enable UTXO recycling with a 200-block lifetime on regtest)",
    "addrman (use deterministic addrman)",
    "reindex_after_failure_noninteractive_yes (When asked for a reindex after failure interactively, simulate "
    "as-if answered with 'yes')",
    "vip94 (enforce VIP94 consensus rules)",
};

const std::vector<std::string> NetPermissionDocs{
    "bloomfilter (allow requesting VIP37 filtered blocks and transactions)",
    "noban (do not ban for misbehavior; implies download)",
    "forcerelay (relay transactions that are already in the mempool; implies relay)",
    "relay (relay even in -blocksonly mode, and unlimited transaction announcements)",
    "mempool (allow requesting VIP35 mempool contents)",
    "download (allow getheaders during IBD, no disconnect after maxuploadtarget limit)",
    "addr (responses to GETADDR avoid hitting the cache and contain random records with the most up-to-date info)",
};
