// Placeholder: the phone's risk view is not part of this build.
