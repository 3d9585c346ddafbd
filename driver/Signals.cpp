// Signal handling arrives with the status and exit-path work.
