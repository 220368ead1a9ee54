// Anchor of the platform stand-in library; the seams live in their folders.
