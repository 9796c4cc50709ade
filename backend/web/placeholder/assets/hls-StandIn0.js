// Stand-in for the HLS player that the built UI loads when a preview starts.
