// Placeholder: the phone's spoken alerts are not part of this build. The phone
// server allows exactly the sound files named in the SPOKEN block, as
// {file: 'name.wav'} entries, and serves them from web/sounds.
var SPOKEN = {
};
