// Anchor of the platform stand-in library; its sources live in sdk/ and devices/.
