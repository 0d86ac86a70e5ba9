// Placeholder until the runtime sources land.
