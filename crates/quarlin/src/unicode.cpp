// Unicode property lookups.
