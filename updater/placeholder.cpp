// Keeps updater_core non-empty until its first topic lands.
