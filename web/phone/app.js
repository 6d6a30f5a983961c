// Placeholder: the phone page's script is not part of this build.
