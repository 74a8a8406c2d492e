// Soft defaults that follow from other options (binding implies listening,
// a proxy implies not listening, ...): set only where the user set nothing,
// each logged, before any option is validated or used.
#ifndef ZARNOCK_NODE_INIT_PARAMETER_INTERACTION_H
#define ZARNOCK_NODE_INIT_PARAMETER_INTERACTION_H

class ArgsManager;

//! Runs the rules in order; a default set by an earlier rule wins.
void InitParameterInteraction(ArgsManager& args);

#endif // ZARNOCK_NODE_INIT_PARAMETER_INTERACTION_H
