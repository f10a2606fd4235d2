// Anchor for the shared Beast precompiled header.
