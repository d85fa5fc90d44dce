// Models of decoded answers. An answer's model lives as long as its reply
// item, and the next answer is mostly the same objects again: the models,
// their plain objects and parameters wait on short lists for it, with the
// room of their names and short texts, so that a steady run of answers
// takes nothing from the heap. Built and read through the same calls as
// any model; only the way in is shorter.
#ifndef DMBUS_DM_ANSWER_H
#define DMBUS_DM_ANSWER_H

#include "model.h"

#include <string_view>

namespace dm {

// A model for one answer, as datamodel_create makes it; NULL when out of
// memory (dmbus_error set).
datamodel_t* takeAnswerModel();
// The answer is over: its model waits for the next one when nothing was
// made of it beyond plain objects and parameters, else it is destroyed.
void giveAnswerModel(datamodel_t* dm);

// The child of the name under parent, made as object_addObject makes it
// when there is none; NULL with dmbus_error as object_addObject sets it.
object_t* answerChild(object_t* parent, std::string_view name, uint32_t attrs);
// The parameter of the name, made as object_addParameter makes it when
// there is none (made is then true); NULL with dmbus_error as
// object_addParameter sets it. With valueComes, a text value of a kept
// parameter keeps its room for the one about to be read into it (see
// answerValueRead).
parameter_t* answerParameter(object_t* obj, std::string_view name, parameter_type_t type, uint32_t attrs,
                             bool valueComes, bool& made);
// The instance of the index under the template tmpl, made as
// object_createInstance and object_commit make it when there is none (the
// key empty: the index); NULL with dmbus_error as those set it.
object_t* answerInstance(object_t* tmpl, uint32_t index, std::string_view key);
// After a value was read into the parameter's own variant: converted to
// the parameter's type, as parameter_setInitialValue converts.
bool answerValueRead(parameter_t* param);

// Answer pieces waiting now: for tests.
size_t answerModelsWaiting();
size_t answerObjectsWaiting();
size_t answerTemplatesWaiting();
size_t answerParametersWaiting();

} // namespace dm

#endif
