/* simcard.h -- the SIM card query: "AT+EUICC?" per modem channel and the
 * rule that says whether a card is usable. */
#pragma once

/* The three fields of a "+EUICC: state,pin,type" reply. */
struct sim_status {
    int state, pin, type;
};

/* Values before a channel's queries: state -1, pin 0, type 0. */
void sim_status_reset(sim_status* s);
/* Parses a reply that contains "EUICC": after its first colon up to three
 * comma-separated decimal fields (leading white space skipped) go to state,
 * pin and type; a missing field keeps its value, one that is not a number
 * gives 0. Returns 0, or -1 (nothing changed) for a reply without "EUICC". */
int sim_parse_euicc(const char* reply, sim_status* s);
/* A usable card: state 0, or state 2 with a type other than 255. */
int sim_status_ok(const sim_status* s);
/* One "AT+EUICC?" on channel i (512-byte reply) parsed into s; -1 when the
 * channel is not open or the exchange failed (s->state is then -1). */
int sim_query(int channel, sim_status* s);
