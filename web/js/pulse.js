// Placeholder: the phone's pulse view is not part of this build.
