// Stand-in for the MPEG-TS player that the built UI loads when a preview starts.
